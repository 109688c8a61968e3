import type { Task, TaskFilter } from '../../api/types';

export interface FilterInfo {
  key: TaskFilter;
  label: string;
  empty: string;
}

export const FILTERS: readonly FilterInfo[] = [
  { key: 'active', label: 'Active', empty: 'No active tasks' },
  { key: 'backlog', label: 'Backlog', empty: 'No backlog tasks' },
  { key: 'completed', label: 'Completed', empty: 'No completed tasks' },
  { key: 'dismissed', label: 'Dismissed', empty: 'No dismissed tasks' },
  { key: 'failed', label: 'Failed', empty: 'No failed tasks' },
  { key: 'all', label: 'All', empty: 'No tasks yet' },
];

export function filterInfo(filter: TaskFilter): FilterInfo {
  return FILTERS.find((f) => f.key === filter) ?? FILTERS[0];
}

const ACTIVE = new Set(['queued', 'running', 'resumable', 'paused', 'awaiting_human']);

// Statuses shown per filter; null means every status. "pr_created" appears only under
// "all": under the other filters it lives in the review section.
const STATUSES: Record<TaskFilter, Set<string> | null> = {
  active: ACTIVE,
  backlog: new Set(['backlog']),
  completed: new Set(['done']),
  dismissed: new Set(['dismissed']),
  failed: new Set(['failed']),
  all: null,
};

// The other filters keep the daemon's order, which is the queue order.
const NEWEST_FIRST = new Set<TaskFilter>(['completed', 'dismissed', 'failed', 'all']);

function createdMs(task: Task): number {
  const ms = Date.parse(task.created_at);
  return Number.isNaN(ms) ? Number.NEGATIVE_INFINITY : ms;
}

function compute(tasks: readonly Task[], filter: TaskFilter): Task[] {
  const allowed = filter in STATUSES ? STATUSES[filter] : ACTIVE;
  const rows = allowed ? tasks.filter((t) => allowed.has(t.status)) : tasks.slice();
  if (!NEWEST_FIRST.has(filter)) return rows;
  // Array.prototype.sort is stable, so equal times keep the daemon's order; an unreadable
  // time counts as the oldest.
  const keyed = rows.map((task) => ({ task, ms: createdMs(task) }));
  keyed.sort((a, b) => (a.ms === b.ms ? 0 : a.ms > b.ms ? -1 : 1));
  return keyed.map((k) => k.task);
}

// One result per (list, filter), so the list and the frame's j/k/Enter see the very same
// rows, and a re-render with unchanged inputs hands out the identical array.
const cache = new WeakMap<readonly Task[], Map<TaskFilter, Task[]>>();

export function shownTasks(tasks: readonly Task[], filter: TaskFilter): Task[] {
  let byFilter = cache.get(tasks);
  if (!byFilter) {
    byFilter = new Map();
    cache.set(tasks, byFilter);
  }
  let rows = byFilter.get(filter);
  if (!rows) {
    rows = compute(tasks, filter);
    byFilter.set(filter, rows);
  }
  return rows;
}
