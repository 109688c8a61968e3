import { useRef, useState } from 'react';
import { api, errorMessage } from '../../../api/client';
import type { Comment } from '../../../api/types';
import { Button, Textarea, showError } from '../../../ui';
import { ImageChips, imageLinksBody, useImageTray } from '../images';
import { DictationButton } from './DictationButton';

export interface CommentComposerProps {
  taskId: number;
  /** The daemon refuses comments on a running task, so the composer waits for the run to end. */
  running: boolean;
  onCreated: (comment: Comment) => void;
}

/** The transcript after one blank, or the whole text when there is none yet. */
export function appendTranscript(text: string, transcript: string): string {
  const spoken = transcript.trim();
  if (spoken === '') return text;
  if (text.trim() === '') return spoken;
  return `${text.replace(/[ \t]+$/, '')} ${spoken}`;
}

export function CommentComposer({ taskId, running, onCreated }: CommentComposerProps) {
  const tray = useImageTray(taskId);
  const [text, setText] = useState('');
  const [posting, setPosting] = useState(false);
  const postingRef = useRef(false);

  const canPost = !running && !posting && (text.trim() !== '' || tray.uploaded.length > 0);

  const post = async () => {
    if (postingRef.current || !canPost) return;
    postingRef.current = true;
    setPosting(true);
    try {
      const comment = await api().createComment(taskId, imageLinksBody(text, tray.uploaded));
      setText('');
      tray.clear();
      onCreated(comment);
    } catch (err) {
      showError("Couldn't post comment", errorMessage(err));
    } finally {
      postingRef.current = false;
      setPosting(false);
    }
  };

  // While the agent runs nothing can be posted, so nothing is taken in either.
  const dropHandlers = running
    ? {}
    : { onDragOver: tray.onDragOver, onDragLeave: tray.onDragLeave, onDrop: tray.onDrop };

  return (
    <div className="comment-composer" {...dropHandlers}>
      <ImageChips tray={tray} disabled={posting} />
      <Textarea
        className={`comment-composer__text${
          tray.dragOver && !running ? ' image-tray-dragover' : ''
        }`}
        aria-label="Comment"
        placeholder={
          running
            ? 'The agent is running — comment when the run ends'
            : 'Add a comment... (paste a screenshot to attach it)'
        }
        value={text}
        disabled={running}
        rows={3}
        onChange={(e) => setText(e.target.value)}
        onPaste={running ? undefined : tray.onPaste}
      />
      <div className="comment-composer__row">
        {tray.uploading && <span className="comment-composer__uploading">uploading…</span>}
        <span className="comment-composer__spacer" />
        <DictationButton disabled={running} onTranscript={(t) => setText((prev) => appendTranscript(prev, t))} />
        <Button type="button" size="sm" disabled={!canPost} onClick={() => void post()}>
          Comment
        </Button>
      </div>
    </div>
  );
}
