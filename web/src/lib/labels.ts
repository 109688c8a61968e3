import type { Task } from '../api/types';

/** The task's display id from the list, else "QL" and the id. */
export function taskLabel(tasks: readonly Pick<Task, 'id' | 'display_id'>[], id: number): string {
  return tasks.find((t) => t.id === id)?.display_id || `QL${id}`;
}

const ACTIVE_RUN_STATUSES: ReadonlySet<string> = new Set(['starting', 'running', 'resuming']);

export function isActiveRunStatus(status: string | null | undefined): boolean {
  return status !== null && status !== undefined && ACTIVE_RUN_STATUSES.has(status);
}
