// Pull-request links: every one opens in a new window and names the PR's
// state in its tooltip; an address that is not http(s) stays text.
import type { CSSProperties, MouseEvent, ReactNode } from 'react';
import type { TaskPR } from '../../../api/types';
import { prStateText } from '../../../lib/prs';
import { isWebAddress } from '../../../lib/webAddress';

export function prTooltip(pr: TaskPR): string {
  return `${prStateText(pr)} — ${pr.pr_url}`;
}

interface PrAnchorProps {
  pr: TaskPR;
  className: string;
  style?: CSSProperties;
  onClick?: (e: MouseEvent) => void;
  children: ReactNode;
}

/** An anchor for http(s) addresses; anything else stays text. */
export function PrAnchor({ pr, className, style, onClick, children }: PrAnchorProps) {
  const common = { className, style, title: prTooltip(pr) };
  if (!isWebAddress(pr.pr_url)) return <span {...common}>{children}</span>;
  return (
    <a {...common} href={pr.pr_url} target="_blank" rel="noopener noreferrer" onClick={onClick}>
      {children}
    </a>
  );
}

