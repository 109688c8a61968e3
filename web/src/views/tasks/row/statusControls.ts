// Which status changes a task offers: the quick buttons and the "Move..."
// menu come from one table so the two never offer the same target twice.
import type { Task } from '../../../api/types';
import type { ButtonVariant } from '../../../ui';

export interface QuickAction {
  label: string;
  target: string;
  variant: ButtonVariant;
}

export interface StatusControls {
  buttons: QuickAction[];
  /** The menu's options after "Move..."; empty means no menu. */
  menu: string[];
}

type Subject = Pick<Task, 'status' | 'has_session'>;

const QUICK: Record<string, (hasSession: boolean) => QuickAction[]> = {
  queued: () => [{ label: 'Pause', target: 'paused', variant: 'secondary' }],
  resumable: () => [{ label: 'Pause', target: 'paused', variant: 'secondary' }],
  awaiting_human: () => [{ label: 'Pause', target: 'paused', variant: 'secondary' }],
  paused: (s) => [{ label: 'Resume', target: s ? 'resumable' : 'queued', variant: 'primary' }],
  backlog: () => [{ label: 'Queue', target: 'queued', variant: 'primary' }],
  pr_created: () => [{ label: 'Done', target: 'done', variant: 'done' }],
  failed: (s) => [
    { label: 'Retry', target: s ? 'resumable' : 'queued', variant: 'primary' },
    { label: 'Dismiss', target: 'dismissed', variant: 'ghost' },
  ],
  done: () => [{ label: 'Re-queue', target: 'queued', variant: 'secondary' }],
  dismissed: () => [{ label: 'Re-queue', target: 'queued', variant: 'secondary' }],
};

const MENU_STATUSES = ['queued', 'backlog', 'paused', 'done', 'dismissed', 'failed'] as const;

export function statusControls(task: Subject, quickActions = true): StatusControls {
  if (task.status === 'running') return { buttons: [], menu: [] };
  const buttons = quickActions && Object.hasOwn(QUICK, task.status) ? QUICK[task.status](task.has_session) : [];
  const targeted = new Set(buttons.map((b) => b.target));
  const menu: string[] = MENU_STATUSES.filter((s) => s !== task.status && !targeted.has(s));
  if (task.has_session && task.status !== 'resumable' && !targeted.has('resumable')) menu.push('resumable');
  return { buttons, menu };
}
