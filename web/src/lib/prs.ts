import type { Task, TaskPR } from '../api/types';
import type { Token } from './theme';

export type PrDisplayState = 'merged' | 'closed' | 'draft' | 'open' | 'unknown';

/** The task's pull requests with an address; else one built from the newest run's address. */
export function taskPullRequests(task: Pick<Task, 'id' | 'prs' | 'latest_run_pr_url'>): TaskPR[] {
  const listed = (task.prs ?? []).filter((pr) => pr.pr_url !== '');
  if (listed.length > 0 || !task.latest_run_pr_url) return listed;
  return [
    {
      id: 0,
      task_id: task.id,
      run_id: 0,
      repo: '',
      branch: '',
      pr_url: task.latest_run_pr_url,
      worked_in: '',
      created_at: '',
      lines_added: 0,
      lines_removed: 0,
      pr_state: '',
      pr_is_draft: false,
      pr_checked_at: '',
      pr_probe_failures: 0,
    },
  ];
}

function repoName(repo: string): string {
  const parts = repo.split('/').filter((p) => p !== '');
  return parts[parts.length - 1] ?? '';
}

function prNumber(url: string): string {
  const at = url.indexOf('/pull/');
  if (at < 0) return '';
  return /^\d*/.exec(url.slice(at + '/pull/'.length))?.[0] ?? '';
}

/** "app #42", "#42", "app" or the fallback. */
export function prLabel(pr: Pick<TaskPR, 'repo' | 'pr_url'>, fallback: string): string {
  const name = repoName(pr.repo ?? '');
  const number = prNumber(pr.pr_url ?? '');
  if (name && number) return `${name} #${number}`;
  if (number) return `#${number}`;
  return name || fallback;
}

export function prDisplayState(pr: Pick<TaskPR, 'pr_state' | 'pr_is_draft'>): PrDisplayState {
  switch ((pr.pr_state ?? '').toUpperCase()) {
    case 'MERGED':
      return 'merged';
    case 'CLOSED':
      return 'closed';
    case 'OPEN':
      return pr.pr_is_draft ? 'draft' : 'open';
    default:
      return 'unknown';
  }
}

const STATE_COLOURS: Record<PrDisplayState, Token> = {
  merged: 'merged',
  closed: 'danger',
  draft: 'dim',
  open: 'sage',
  unknown: 'amber',
};

export function prStateColour(state: PrDisplayState): Token {
  return STATE_COLOURS[state];
}

const STATE_TEXTS: Record<PrDisplayState, string> = {
  merged: 'merged',
  closed: 'closed without merging',
  draft: 'open (draft)',
  open: 'open',
  unknown: 'state unknown — not probed yet',
};

/** "owner/app merged", "open (draft)", ... */
export function prStateText(pr: Pick<TaskPR, 'repo' | 'pr_state' | 'pr_is_draft'>): string {
  const prefix = pr.repo ? `${pr.repo} ` : '';
  return prefix + STATE_TEXTS[prDisplayState(pr)];
}
