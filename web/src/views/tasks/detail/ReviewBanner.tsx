// The banner of a task waiting for review: its pull requests, "Done" and a
// quick comment to the agent.
import type { Task, TaskPR } from '../../../api/types';
import { prDisplayState, prLabel, prStateColour } from '../../../lib/prs';
import { theme } from '../../../lib/theme';
import { Button } from '../../../ui';
import { PrAnchor } from '../row/PrAnchor';
import { useReviewComment } from '../reviewComment';

export interface ReviewBannerProps {
  task: Task;
  prs: TaskPR[];
}

export function ReviewBanner({ task, prs }: ReviewBannerProps) {
  const { text, setText, posting, send, done, onKeyDown } = useReviewComment(task.id);

  return (
    <div className="taskdetail__review" style={{ background: theme.rust }}>
      <div className="taskdetail__review-line">
        <span className="taskdetail__review-label">Ready for Review</span>
        {prs.map((pr, i) => (
          <PrAnchor
            key={`${pr.id}-${i}`}
            pr={pr}
            className="taskdetail__review-pr"
            style={{ color: theme[prStateColour(prDisplayState(pr))] }}
          >
            {prLabel(pr, 'View PR')} ↗
          </PrAnchor>
        ))}
        <Button type="button" size="sm" variant="done" disabled={posting} onClick={() => void done()}>
          Done
        </Button>
      </div>
      <div className="taskdetail__review-line">
        <input
          className="field__control field__control--input taskdetail__review-input"
          type="text"
          placeholder="Leave a comment..."
          aria-label="Leave a comment..."
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
        />
        {text.trim() !== '' && (
          <Button type="button" size="sm" variant="secondary" disabled={posting} onClick={() => void send()}>
            Send
          </Button>
        )}
      </div>
    </div>
  );
}
