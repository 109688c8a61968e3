import { beforeEach, describe, expect, test } from 'vitest';
import { ApiError } from '../api/client';
import type { Task } from '../api/types';
import { deferred, fakeApi, flush, makeTask, resolves, type FakeApi } from '../test/fakeApi';
import { ToastStore } from '../ui/toasts';
import { changeStatusWithToast, overlayPendingStatuses, readTasksEarly, TaskStore } from './tasks';

const state = () => TaskStore.getState();
const toasts = () => ToastStore.getState().toasts.map(({ kind, title, message }) => ({ kind, title, message }));
const statuses = () => state().tasks.map((t) => `${t.id}:${t.status}`);

let daemonTasks: Task[];
let fake: FakeApi;

beforeEach(() => {
  daemonTasks = [makeTask({ id: 1 }), makeTask({ id: 2, status: 'running' }), makeTask({ id: 3, status: 'backlog' })];
  fake = fakeApi({
    listTasks: () => Promise.resolve(structuredClone(daemonTasks)),
    getTaskStats: resolves({ '2': { task_id: 2, runs: 1, cost_usd: 0.5, lines_added: 3, lines_removed: 1, duration_sec: 60, model: 'm' } }),
  });
});

describe('overlayPendingStatuses', () => {
  test('no pending entries give the list itself; otherwise pending tasks carry the pending status', () => {
    const list = [makeTask({ id: 1 }), makeTask({ id: 2 })];
    expect(overlayPendingStatuses(list, {})).toBe(list);
    const out = overlayPendingStatuses(list, { 2: 'done' });
    expect(out.map((t) => t.status)).toEqual(['queued', 'done']);
    expect(out[0]).toBe(list[0]);
    expect(list[1].status).toBe('queued');
  });
});

describe('fetchTasks', () => {
  test('stores tasks and stats, with loading while in flight', async () => {
    const listed = deferred<Task[]>();
    fake.listTasks.mockReturnValueOnce(listed.promise);
    const done = state().fetchTasks();
    expect(state().loading).toBe(true);
    listed.resolve(structuredClone(daemonTasks));
    await done;
    expect(state().loading).toBe(false);
    expect(statuses()).toEqual(['1:queued', '2:running', '3:backlog']);
    expect(state().stats['2'].cost_usd).toBe(0.5);
  });

  test('a failure keeps the previous state and only clears loading', async () => {
    await state().fetchTasks();
    const before = state().tasks;
    fake.getTaskStats.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await state().fetchTasks();
    expect(state().tasks).toBe(before);
    expect(state().loading).toBe(false);
  });

  test('replaces the open task by the same id from the new list, or closes it when gone', async () => {
    await state().fetchTasks();
    state().selectTask(state().tasks[0], 44);
    daemonTasks[0].title = 'renamed';
    await state().fetchTasks();
    expect(state().selectedTask).toBe(state().tasks[0]);
    expect(state().selectedTask?.title).toBe('renamed');
    expect(state().pendingLogRunId).toBe(44);

    daemonTasks.shift();
    await state().fetchTasks();
    expect(state().selectedTask).toBeNull();
  });

  test('unchanged records keep their identity; an unchanged list keeps the list', async () => {
    await state().fetchTasks();
    const [one, two, three] = state().tasks;
    const stats = state().stats;
    daemonTasks[1] = { ...daemonTasks[1], status: 'pr_created', prs: [] };
    await state().fetchTasks();
    const after = state().tasks;
    expect(after[0]).toBe(one);
    expect(after[1]).not.toBe(two);
    expect(after[2]).toBe(three);
    expect(state().stats).toBe(stats);

    await state().fetchTasks();
    expect(state().tasks).toBe(after);

    // A reorder keeps every record but not the list.
    daemonTasks.reverse();
    await state().fetchTasks();
    expect(state().tasks).not.toBe(after);
    expect(state().tasks).toEqual([...after].reverse());
    expect(state().tasks[0]).toBe(after[2]);
  });

  test('an answer whose request began before the newest applied list is dropped, but not its stats', async () => {
    const slow = deferred<Task[]>();
    fake.listTasks.mockReturnValueOnce(slow.promise);
    const ranOnce = { task_id: 1, runs: 1, cost_usd: 0.25, lines_added: 0, lines_removed: 0, duration_sec: 9, model: '' };
    fake.getTaskStats.mockResolvedValueOnce({ '1': ranOnce });
    const stale = state().fetchTasks();
    // The daemon confirms a change through an event while the fetch is out.
    state().applyTasks([makeTask({ id: 1, status: 'done' })]);
    slow.resolve([makeTask({ id: 1, status: 'queued' })]);
    await stale;
    expect(statuses()).toEqual(['1:done']);
    // Events carry no statistics: the fetch's are the newest there are.
    expect(state().stats['1']).toEqual(ranOnce);
    expect(state().loading).toBe(false);
  });

  test('of two fetches, the older answer arriving last is dropped and loading waits for both', async () => {
    const first = deferred<Task[]>();
    const second = deferred<Task[]>();
    fake.listTasks.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const older = { task_id: 2, runs: 1, cost_usd: 0.1, lines_added: 0, lines_removed: 0, duration_sec: 1, model: '' };
    fake.getTaskStats.mockResolvedValueOnce({ '2': older });
    const a = state().fetchTasks();
    const b = state().fetchTasks();
    second.resolve([makeTask({ id: 1, status: 'done' })]);
    await b;
    expect(statuses()).toEqual(['1:done']);
    expect(state().loading).toBe(true);
    const newer = state().stats;
    first.resolve([makeTask({ id: 1, status: 'queued' })]);
    await a;
    expect(statuses()).toEqual(['1:done']);
    expect(state().stats).toBe(newer);
    expect(state().stats['2'].cost_usd).toBe(0.5);
    expect(state().loading).toBe(false);
  });
});

describe('readTasksEarly', () => {
  // The early read answers 1:queued or fails; any later read answers 1:running.
  test.each([
    { name: 'the next fetch takes its answer', between: () => {}, early: 'answers', reads: 1, shown: ['1:queued'] },
    { name: 'its failure fails the fetch that took it, quietly', between: () => {}, early: 'fails', reads: 1, shown: [] },
    {
      name: 'after a list applied by an event the fetch reads anew, and the older answer is never shown',
      between: () => state().applyTasks([makeTask({ id: 1, status: 'done' })]),
      early: 'answers',
      reads: 2,
      shown: ['1:running'],
    },
    {
      name: 'an early read nobody takes fails unseen',
      between: () => state().applyTasks([makeTask({ id: 1, status: 'done' })]),
      early: 'fails',
      reads: 2,
      shown: ['1:running'],
    },
    {
      name: 'only one fetch takes it',
      between: () => void state().fetchTasks(),
      early: 'answers',
      reads: 2,
      shown: ['1:running'],
    },
  ])('$name', async ({ between, early, reads, shown }) => {
    daemonTasks = [makeTask({ id: 1, status: 'running' })];
    const answer = deferred<Task[]>();
    fake.listTasks.mockReturnValueOnce(answer.promise);
    readTasksEarly();
    expect(fake.listTasks).toHaveBeenCalledTimes(1);
    between();
    const done = state().fetchTasks();
    if (early === 'answers') answer.resolve([makeTask({ id: 1, status: 'queued' })]);
    else answer.reject(new TypeError('Failed to fetch'));
    await done;
    await flush();
    expect(fake.listTasks).toHaveBeenCalledTimes(reads);
    expect(statuses()).toEqual(shown);
    expect(state().loading).toBe(false);
  });
});

describe('optimistic status change', () => {
  beforeEach(async () => {
    await state().fetchTasks();
    state().selectTask(state().tasks[0]);
  });

  test('shows the new status at once and keeps it while an old-status event arrives', async () => {
    const sent = deferred<void>();
    fake.changeTaskStatus.mockReturnValueOnce(sent.promise);
    const change = state().completeTask(1);
    expect(statuses()[0]).toBe('1:done');
    expect(state().selectedTask?.status).toBe('done');
    expect(state()._pendingStatuses).toEqual({ 1: 'done' });

    // A "task" event sent before the daemon took the change.
    state().applyTasks(structuredClone(daemonTasks));
    expect(statuses()[0]).toBe('1:done');
    expect(state().selectedTask?.status).toBe('done');

    daemonTasks[0].status = 'done';
    sent.resolve();
    await change;
    expect(fake.changeTaskStatus).toHaveBeenCalledWith(1, 'done');
    expect(statuses()[0]).toBe('1:done');
    expect(state()._pendingStatuses).toEqual({});
  });

  test('a refusal: the refetch restores the true status, the caller gets the error', async () => {
    const refusal = new ApiError(409, '{"error":"cannot change status of a running task"}');
    fake.changeTaskStatus.mockRejectedValueOnce(refusal);
    await expect(state().changeStatus(1, 'done')).rejects.toBe(refusal);
    expect(statuses()[0]).toBe('1:queued');
    expect(state().selectedTask?.status).toBe('queued');
    expect(state()._pendingStatuses).toEqual({});
    expect(fake.listTasks).toHaveBeenCalledTimes(2);
  });

  test('changeStatusWithToast shows the refusal as an error toast and never throws', async () => {
    fake.changeTaskStatus.mockRejectedValueOnce(new ApiError(409, '{"error":"cannot change status of a running task"}'));
    await expect(changeStatusWithToast(2, 'done')).resolves.toBeUndefined();
    expect(toasts()).toEqual([
      { kind: 'error', title: "Couldn't change status of QL2", message: 'cannot change status of a running task' },
    ]);
    expect(statuses()[1]).toBe('2:running');

    fake.changeTaskStatus.mockResolvedValueOnce(undefined);
    await changeStatusWithToast(1, 'backlog');
    expect(fake.changeTaskStatus).toHaveBeenLastCalledWith(1, 'backlog');
    expect(toasts()).toHaveLength(1);
  });

  test('an older change finishing does not lift the overlay of a newer one in flight', async () => {
    const first = deferred<void>();
    const second = deferred<void>();
    fake.changeTaskStatus.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const a = state().changeStatus(1, 'backlog');
    const b = state().changeStatus(1, 'done');
    first.resolve();
    await a;
    expect(statuses()[0]).toBe('1:done');
    daemonTasks[0].status = 'done';
    second.resolve();
    await b;
    expect(statuses()[0]).toBe('1:done');
    expect(state()._pendingStatuses).toEqual({});
  });

  test.each<[string, (id: number) => Promise<void>, string]>([
    ['completeTask', (id) => state().completeTask(id), 'done'],
    ['dismissTask', (id) => state().dismissTask(id), 'dismissed'],
    ['pauseTask', (id) => state().pauseTask(id), 'paused'],
    ['resumeTask', (id) => state().resumeTask(id), 'resumable'],
  ])('%s sends %s and refetches', async (_name, act, status) => {
    fake.changeTaskStatus.mockResolvedValueOnce(undefined);
    await act(3);
    expect(fake.changeTaskStatus).toHaveBeenCalledWith(3, status);
    expect(fake.listTasks).toHaveBeenCalledTimes(2);
  });
});

describe('runNow', () => {
  beforeEach(() => state().applyTasks(structuredClone(daemonTasks)));

  test('pressed twice while the first is in flight sends one request', async () => {
    const launched = deferred<void>();
    fake.runTaskNow.mockReturnValueOnce(launched.promise);
    const first = state().runNow(1);
    const second = state().runNow(1);
    await second;
    expect(state().launching).toEqual({ 1: true });
    launched.resolve();
    await first;
    expect(fake.runTaskNow).toHaveBeenCalledTimes(1);
    expect(state().launching).toEqual({});
    expect(fake.listTasks).toHaveBeenCalledTimes(1);
    expect(toasts()).toEqual([{ kind: 'success', title: 'QL1 launched', message: undefined }]);
  });

  test('a refusal shows the error toast and still refetches', async () => {
    fake.runTaskNow.mockRejectedValueOnce(new ApiError(409, '{"error":"task 3 is not launchable"}'));
    await state().runNow(3);
    expect(toasts()).toEqual([{ kind: 'error', title: "Couldn't run QL3", message: 'task 3 is not launchable' }]);
    expect(state().launching).toEqual({});
    expect(fake.listTasks).toHaveBeenCalledTimes(1);
  });
});

describe('deleteTask', () => {
  beforeEach(() => {
    state().applyTasks(structuredClone(daemonTasks));
    state().selectTask(state().tasks[1]);
  });

  test('a refusal shows the error toast, keeps the page and does not refetch', async () => {
    fake.deleteTask.mockRejectedValueOnce(new ApiError(409, '{"error":"cannot delete a running task"}'));
    await expect(state().deleteTask(2)).resolves.toBeUndefined();
    expect(toasts()).toEqual([{ kind: 'error', title: "Couldn't delete QL2", message: 'cannot delete a running task' }]);
    expect(state().selectedTask?.id).toBe(2);
    expect(fake.listTasks).not.toHaveBeenCalled();
  });

  test('success closes the page of that task and refetches', async () => {
    fake.deleteTask.mockResolvedValueOnce(undefined);
    daemonTasks.splice(1, 1);
    await state().deleteTask(2);
    expect(state().selectedTask).toBeNull();
    expect(statuses()).toEqual(['1:queued', '3:backlog']);
  });
});

test('createTask yields the new task after the refetch; a failure reaches the caller', async () => {
  const created = makeTask({ id: 9, title: 'new' });
  fake.createTask.mockImplementationOnce(async () => {
    daemonTasks.push(created);
    return created;
  });
  await expect(state().createTask({ title: 'new' })).resolves.toEqual(created);
  expect(state().tasks.map((t) => t.id)).toEqual([1, 2, 3, 9]);

  fake.createTask.mockRejectedValueOnce(new ApiError(400, '{"error":"title is required"}'));
  await expect(state().createTask({ title: '' })).rejects.toMatchObject({ status: 400 });
  await flush();
  expect(fake.listTasks).toHaveBeenCalledTimes(1);
});
