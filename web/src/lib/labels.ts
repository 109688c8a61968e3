import type { Task } from '../api/types';

/** A task's label: its display id, else "QL" and the id. */
export function taskLabel(task: Pick<Task, 'id'> & Partial<Pick<Task, 'display_id'>>): string {
  return task.display_id || `QL${task.id}`;
}

/** The label of the task with this id in the list; one that is not listed gets "QL" and the id. */
export function listedTaskLabel(tasks: readonly Pick<Task, 'id' | 'display_id'>[], id: number): string {
  return taskLabel(tasks.find((t) => t.id === id) ?? { id });
}

const ACTIVE_RUN_STATUSES: ReadonlySet<string> = new Set(['starting', 'running', 'resuming']);

export function isActiveRunStatus(status: string | null | undefined): boolean {
  return status !== null && status !== undefined && ACTIVE_RUN_STATUSES.has(status);
}
