// The one-line comment of a task in review, on its card and on its page:
// Enter or "Send" posts it, and "Done" posts what is typed before ending the
// review.
import { useRef, useState, type KeyboardEvent } from 'react';
import { api, errorMessage } from '../../api/client';
import { changeStatusWithToast, TaskStore } from '../../stores';
import { showError } from '../../ui';

export interface ReviewComment {
  text: string;
  setText: (text: string) => void;
  posting: boolean;
  send: () => Promise<void>;
  done: () => Promise<void>;
  onKeyDown: (e: KeyboardEvent<HTMLInputElement>) => void;
}

export function useReviewComment(taskId: number): ReviewComment {
  const [text, setText] = useState('');
  const [posting, setPosting] = useState(false);
  // Guards a second post within the same tick, before the disabled state lands.
  const busy = useRef(false);

  const post = async (body: string): Promise<boolean> => {
    busy.current = true;
    setPosting(true);
    try {
      await api().createComment(taskId, body);
      setText('');
      return true;
    } catch (err) {
      // The text stays for another try.
      showError("Couldn't post comment", errorMessage(err));
      return false;
    } finally {
      busy.current = false;
      setPosting(false);
    }
  };

  const send = async () => {
    const body = text.trim();
    if (body === '' || busy.current) return;
    if (await post(body)) await TaskStore.getState().fetchTasks();
  };

  const done = async () => {
    if (busy.current) return;
    const body = text.trim();
    // The comment goes first so the daemon has it before the task leaves
    // review; a failed comment does not hold the review up.
    if (body !== '') await post(body);
    await changeStatusWithToast(taskId, 'done');
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };

  return { text, setText, posting, send, done, onKeyDown };
}
