import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../../api/client';
import type { Comment } from '../../../api/types';
import { formatRelativeTime } from '../../../lib/format';
import { nowTicker } from '../../../lib/ticker';
import { TaskStore, useResyncs } from '../../../stores';
import { MarkdownBlock } from '../../../ui';
import { AgentCommentSections } from './AgentCommentSections';
import { CommentComposer } from './CommentComposer';

export interface CommentThreadProps {
  taskId: number;
  running: boolean;
  /** Changes whenever the comments may have changed elsewhere (a request answered). */
  refreshKey: string;
}

interface Shown {
  taskId: number;
  /** Newest first. */
  comments: Comment[];
}

export function CommentThread({ taskId, running, refreshKey }: CommentThreadProps) {
  const [shown, setShown] = useState<Shown>({ taskId, comments: [] });
  // Only the latest request's answer is shown; an older one may arrive last.
  const latestLoad = useRef(0);

  const load = useCallback(async () => {
    const ticket = ++latestLoad.current;
    try {
      const list = await api().listComments(taskId);
      if (ticket === latestLoad.current) setShown({ taskId, comments: [...list].reverse() });
    } catch {
      // Keep what is shown.
    }
  }, [taskId]);

  const resyncs = useResyncs();
  useEffect(() => {
    void load();
  }, [load, refreshKey, resyncs]);

  const created = (comment: Comment) => {
    setShown((s) => ({ taskId, comments: [comment, ...s.comments.filter((c) => c.id !== comment.id)] }));
    void load();
    // A comment can move the task on (a review comment sends it back to the queue).
    TaskStore.getState()
      .fetchTasks()
      .catch(() => {});
  };

  const comments = shown.taskId === taskId ? shown.comments : [];
  const now = nowTicker(60_000);
  return (
    <div className="comment-thread">
      <CommentComposer taskId={taskId} running={running} onCreated={created} />
      {comments.length === 0 ? (
        <div className="comment-thread__empty">No comments yet</div>
      ) : (
        <ol className="comment-thread__list">
          {comments.map((c) => {
            const agent = c.author === 'agent';
            return (
              <li key={c.id} className={`comment comment--${agent ? 'agent' : 'user'}`}>
                <div className="comment__header">
                  <span className="comment__author">{c.author}</span>
                  <span className="comment__time">{formatRelativeTime(c.created_at, now)}</span>
                </div>
                {agent ? <AgentCommentSections body={c.body} /> : <MarkdownBlock text={c.body} images="comments" />}
              </li>
            );
          })}
        </ol>
      )}
    </div>
  );
}
