import { describe, expect, it } from 'vitest';
import type { Task, TaskFilter } from '../../api/types';
import { makeTask } from '../../test/fakeApi';
import { shownTasks } from './shownRows';

function task(id: number, status: string, created_at: string): Task {
  return makeTask({ id, title: `task ${id}`, status, created_at, updated_at: created_at });
}

// In the daemon's (queue) order.
const TASKS: Task[] = [
  task(1, 'queued', '2026-01-03T00:00:00Z'),
  task(2, 'done', '2026-01-01T00:00:00Z'),
  task(3, 'awaiting_human', '2026-01-05T00:00:00Z'),
  task(4, 'pr_created', '2026-01-09T00:00:00Z'),
  task(5, 'done', 'not a time'),
  task(6, 'done', '2026-01-04T00:00:00Z'),
  task(7, 'running', '2026-01-02T00:00:00Z'),
  task(8, 'backlog', '2026-01-08T00:00:00Z'),
  task(9, 'done', '2026-01-04T00:00:00Z'),
  task(10, 'failed', ''),
  task(11, 'dismissed', '2026-01-06T00:00:00Z'),
  task(12, 'paused', '2026-01-07T00:00:00Z'),
  task(13, 'resumable', '2026-01-01T00:00:00Z'),
  task(14, 'failed', '2026-01-02T00:00:00Z'),
  task(15, 'backlog', '2026-01-01T00:00:00Z'),
];

describe('shownTasks', () => {
  it.each<[TaskFilter, number[]]>([
    // queue order, awaiting_human among them, pr_created not
    ['active', [1, 3, 7, 12, 13]],
    ['backlog', [8, 15]],
    // newest first; 6 and 9 share a time and keep the daemon's order; 5 is unreadable: last
    ['completed', [6, 9, 2, 5]],
    ['dismissed', [11]],
    ['failed', [14, 10]],
    // every status, pr_created included; unreadable and empty times are the oldest, in
    // the daemon's order
    ['all', [4, 8, 12, 11, 3, 6, 9, 1, 7, 14, 2, 13, 15, 5, 10]],
  ])('%s', (filter, ids) => {
    expect(shownTasks(TASKS, filter).map((t) => t.id)).toEqual(ids);
  });

  it('hands out the same rows for the same list and filter, new rows for a new list', () => {
    const first = shownTasks(TASKS, 'completed');
    expect(shownTasks(TASKS, 'completed')).toBe(first);
    expect(shownTasks(TASKS, 'all')).not.toBe(first);
    const next = TASKS.slice();
    expect(shownTasks(next, 'completed')).not.toBe(first);
    expect(shownTasks(next, 'completed')).toEqual(first);
    // sorting never reorders the store's list itself
    expect(TASKS.map((t) => t.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]);
  });
});
