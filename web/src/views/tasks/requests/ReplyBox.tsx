import { useRef, useState, type KeyboardEvent } from 'react';
import { api, errorMessage } from '../../../api/client';
import type { HumanRequest } from '../../../api/types';
import { RequestStore, TaskStore } from '../../../stores';
import { Button, showError, Textarea } from '../../../ui';
import { ImageChips, imageLinksBody, useImageTray } from '../images';
import { ResultPicker, type DemoResult } from './ResultPicker';

export interface ReplyBoxProps {
  request: HumanRequest;
  onAnswered?: () => void;
}

const DEMO_PLACEHOLDER = 'What happened? Markdown, as long as you like. Paste a screenshot to attach it.';
const REPLY_PLACEHOLDER = 'Type your reply… (markdown, paste a screenshot, ⌘↵ to send)';

/** The answer to a question or demo: text, pasted or dropped images, and a demo's result. */
export function ReplyBox({ request, onAnswered }: ReplyBoxProps) {
  const demo = request.kind === 'demo';
  const tray = useImageTray(request.task_id);
  const [text, setText] = useState('');
  const [result, setResult] = useState<DemoResult | null>(null);
  const [sending, setSending] = useState(false);
  // Guards a second Cmd+Enter that arrives before the sending state renders.
  const sendingRef = useRef(false);

  const canSend =
    !sending && (text.trim() !== '' || tray.uploaded.length > 0 || (demo && result !== null));

  const send = async () => {
    if (!canSend || sendingRef.current) return;
    sendingRef.current = true;
    setSending(true);
    try {
      const body = imageLinksBody(text, tray.uploaded);
      if (demo && result !== null) await api().respondToRequest(request.id, body, result);
      else await api().respondToRequest(request.id, body);
    } catch (err) {
      // Text, result and images stay for another try.
      showError('Reply failed', errorMessage(err));
      return;
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
    setText('');
    setResult(null);
    tray.clear();
    onAnswered?.();
    void Promise.all([RequestStore.getState().fetchRequests(), TaskStore.getState().fetchTasks()]);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || !(e.metaKey || e.ctrlKey)) return;
    // The page-wide handler on the document would also press the open
    // dialog's submit button; the key is this box's alone.
    e.preventDefault();
    e.stopPropagation();
    void send();
  };

  return (
    <div
      className="reply-box"
      onDragOver={tray.onDragOver}
      onDragLeave={tray.onDragLeave}
      onDrop={tray.onDrop}
    >
      <ImageChips tray={tray} disabled={sending} />
      <Textarea
        aria-label={demo ? 'Demo report' : 'Reply'}
        className={`reply-box__text${tray.dragOver ? ' image-tray-dragover' : ''}`}
        placeholder={demo ? DEMO_PLACEHOLDER : REPLY_PLACEHOLDER}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onPaste={tray.onPaste}
        onKeyDown={onKeyDown}
      />
      <div className="reply-box__row">
        {demo && <ResultPicker value={result} onChange={setResult} disabled={sending} />}
        {tray.uploading && <span className="reply-box__uploading">uploading…</span>}
        {demo && <span className="reply-box__note">screen recording lands in a later milestone</span>}
        <Button
          type="button"
          size="sm"
          variant="accent"
          className="reply-box__send"
          disabled={!canSend}
          onClick={() => void send()}
        >
          {sending ? 'Sending…' : demo ? 'Submit' : 'Reply'}
        </Button>
      </div>
    </div>
  );
}
