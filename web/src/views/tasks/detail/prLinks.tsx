// Pull-request links of the task page: every one opens in a new window and
// names the PR's state in its tooltip.
import type { TaskPR } from '../../../api/types';
import { prDisplayState, prLabel, type PrDisplayState } from '../../../lib/prs';
import { theme, type Token } from '../../../lib/theme';
import { PrAnchor } from '../row/PrAnchor';

// The wide buttons fill by state; a draft gets the quiet fill, not the link colour.
const FILLS: Record<PrDisplayState, Token> = {
  merged: 'merged',
  closed: 'danger',
  draft: 'warm',
  open: 'sage',
  unknown: 'amber',
};

export function prFill(pr: TaskPR): Token {
  return FILLS[prDisplayState(pr)];
}

/** One wide button per pull request: under the header and in the closing strip. */
export function PrStrip({ prs, fallback }: { prs: TaskPR[]; fallback: string }) {
  return (
    <div className="taskdetail__pr-strip">
      {prs.map((pr, i) => {
        const fill = prFill(pr);
        return (
          <PrAnchor
            key={`${pr.id}-${i}`}
            pr={pr}
            className="taskdetail__pr-wide"
            style={{ background: theme[fill], color: fill === 'warm' ? theme.primary : theme.surface }}
          >
            {prLabel(pr, fallback)} ↗
          </PrAnchor>
        );
      })}
    </div>
  );
}
