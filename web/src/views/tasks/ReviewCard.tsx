import { memo, useEffect, useState } from 'react';
import { api } from '../../api/client';
import type { Comment, Task, TaskPR } from '../../api/types';
import { taskLabel } from '../../lib/labels';
import { prDisplayState, prLabel, prStateColour, taskPullRequests } from '../../lib/prs';
import { theme } from '../../lib/theme';
import { TaskStore, useResyncs, useTaskStore } from '../../stores';
import { Button, Input, MarkdownBlock } from '../../ui';
import { CheckedOutMark } from './row/CheckedOutMark';
import { CheckoutButton } from './row/CheckoutButton';
import { useReviewComment } from './reviewComment';
import { PrAnchor } from './row/PrAnchor';

// Agent comments longer than this start clamped.
export const AGENT_CLAMP_CHARS = 280;

function PrLink({ pr }: { pr: TaskPR }) {
  return (
    <PrAnchor pr={pr} className="review-card__pr" style={{ color: theme[prStateColour(prDisplayState(pr))] }}>
      {prLabel(pr, 'View PR')}
    </PrAnchor>
  );
}

function lastAgentComment(comments: readonly Comment[]): Comment | null {
  for (let i = comments.length - 1; i >= 0; i--) if (comments[i].author === 'agent') return comments[i];
  return null;
}

function AgentComment({ body }: { body: string }) {
  const long = body.length > AGENT_CLAMP_CHARS;
  const [expanded, setExpanded] = useState(false);
  return (
    <div className="review-card__agent">
      <div className="review-card__agent-heading">Agent</div>
      <div className={long && !expanded ? 'review-card__agent-body review-card__agent-body--clamped' : 'review-card__agent-body'}>
        <MarkdownBlock text={body} images="comments" />
      </div>
      {long && (
        <button type="button" className="review-card__more" onClick={() => setExpanded((v) => !v)}>
          {expanded ? 'Show less' : 'Show more'}
        </button>
      )}
    </div>
  );
}

function ReviewCardView({ task }: { task: Task }) {
  const [agent, setAgent] = useState<Comment | null>(null);

  useEffect(() => setAgent(null), [task.id]);
  const resyncs = useResyncs();
  useEffect(() => {
    let live = true;
    api()
      .listComments(task.id)
      .then(
        (comments) => {
          if (live) setAgent(lastAgentComment(comments));
        },
        () => {},
      );
    return () => {
      live = false;
    };
  }, [task.id, resyncs]);

  const label = taskLabel(task);
  const prs = taskPullRequests(task);
  const { text, setText, posting, send, done, onKeyDown } = useReviewComment(task.id);
  const blank = text.trim() === '';

  return (
    <div className="review-card" data-task-id={task.id} tabIndex={-1}>
      <div className="review-card__top">
        <button type="button" className="review-card__task" onClick={() => TaskStore.getState().selectTask(task)}>
          <span className="review-card__label">{label}</span>
          <span className="review-card__title">{task.title}</span>
          <CheckedOutMark taskId={task.id} className="review-card__checked-out" />
        </button>
        <div className="review-card__actions">
          {prs.length === 0 ? (
            <span className="review-card__no-pr">No PR</span>
          ) : (
            prs.map((pr, i) => <PrLink key={`${pr.id}-${i}`} pr={pr} />)
          )}
          {prs.length > 0 && (
            <CheckoutButton taskId={task.id} />
          )}
          <Button type="button" size="sm" variant="done" disabled={posting} onClick={() => void done()}>
            Done
          </Button>
        </div>
      </div>
      {agent && <AgentComment key={agent.id} body={agent.body} />}
      <div className="review-card__comment">
        <Input
          className="review-card__input"
          aria-label={`Comment on ${label}`}
          placeholder="Leave a comment..."
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
        />
        {!blank && (
          <Button type="button" size="sm" variant="secondary" disabled={posting} onClick={() => void send()}>
            Send
          </Button>
        )}
      </div>
    </div>
  );
}

// Memoised by task identity: an event about another task leaves the card alone.
export const ReviewCard = memo(ReviewCardView);
ReviewCard.displayName = 'ReviewCard';

export function ReviewSection() {
  const tasks = useTaskStore((s) => s.tasks);
  const review = tasks.filter((t) => t.status === 'pr_created');
  if (review.length === 0) return null;
  return (
    <section className="review-queue" aria-label="Review Queue">
      <h2 className="task-section__heading">Review Queue ({review.length})</h2>
      {review.map((t) => (
        <ReviewCard key={t.id} task={t} />
      ))}
    </section>
  );
}
