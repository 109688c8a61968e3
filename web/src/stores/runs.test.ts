import { beforeEach, describe, expect, onTestFinished, test } from 'vitest';
import { ApiError, type ListRunsQuery } from '../api/client';
import type { Run } from '../api/types';
import { deferred, fakeApi, flush, makeRun, makeTask, type FakeApi } from '../test/fakeApi';
import { ToastStore } from '../ui/toasts';
import { handleEvent } from './events';
import { resetStores } from './index';
import { RunStore } from './runs';
import { TaskStore } from './tasks';

const state = () => RunStore.getState();
const ids = () => state().runs.map((r) => r.id);
const toasts = () => ToastStore.getState().toasts.map(({ kind, title, message }) => ({ kind, title, message }));

// Task 7 has runs 1-60; the newest 50 runs of all tasks hold only its newest
// three (58-60) among other tasks' runs.
let taskRuns: Run[];
let newest50: Run[];
let fake: FakeApi;

beforeEach(() => {
  taskRuns = Array.from({ length: 60 }, (_, i) => makeRun({ id: 60 - i, task_id: 7 }));
  newest50 = [...taskRuns.slice(0, 3), ...Array.from({ length: 47 }, (_, i) => makeRun({ id: 200 - i, task_id: 8 }))];
  fake = fakeApi({
    listRuns: async (q: ListRunsQuery = {}) =>
      structuredClone(q.taskId === 7 ? taskRuns.slice(0, q.limit) : newest50.slice(0, q.limit)),
  });
});

// Records every value of loading until the test ends.
function watchLoading(): boolean[] {
  const seen: boolean[] = [];
  onTestFinished(RunStore.subscribe((s) => seen.push(s.loading)));
  return seen;
}

describe('fetchRuns', () => {
  test('asks for 50 runs of the task, with loading while in flight', async () => {
    const listed = deferred<Run[]>();
    fake.listRuns.mockReturnValueOnce(listed.promise);
    const done = state().fetchRuns(7);
    expect([state().loading, state().activeTaskId]).toEqual([true, 7]);
    listed.resolve(taskRuns.slice(0, 50));
    await done;
    expect(fake.listRuns).toHaveBeenCalledWith({ limit: 50, taskId: 7 });
    expect(state().loading).toBe(false);
    expect(ids()).toHaveLength(50);
  });

  test('a failure keeps the list and clears loading', async () => {
    await state().fetchRuns();
    const before = state().runs;
    fake.listRuns.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await state().fetchRuns();
    expect(state().runs).toBe(before);
    expect(state().loading).toBe(false);
  });

  test("an answer for a task the store no longer shows is dropped", async () => {
    const forTask = deferred<Run[]>();
    const forAll = deferred<Run[]>();
    fake.listRuns.mockReturnValueOnce(forTask.promise).mockReturnValueOnce(forAll.promise);
    const taskPage = state().fetchRuns(7);
    const runsTab = state().fetchRuns();
    forTask.resolve(taskRuns.slice(0, 50));
    await taskPage;
    expect(state().runs).toEqual([]);
    expect(state().loading).toBe(true);
    forAll.resolve(newest50);
    await runsTab;
    expect(ids()).toEqual(newest50.map((r) => r.id));
    expect(state().loading).toBe(false);
  });
});

describe('"run" event', () => {
  test('with the task page open: refetches that task in the background, without loading', async () => {
    TaskStore.getState().selectTask(makeTask({ id: 7 }));
    await state().fetchRuns(7);
    const loading = watchLoading();
    taskRuns[0].status = 'running';
    handleEvent('run', JSON.stringify(newest50));
    // The event's slice never replaces the task's list.
    expect(ids()).toHaveLength(50);
    await flush();
    expect(fake.listRuns).toHaveBeenLastCalledWith({ limit: 50, taskId: 7 });
    expect(ids()).toEqual(taskRuns.slice(0, 50).map((r) => r.id));
    expect(state().runs[0].status).toBe('running');
    expect(loading).not.toContain(true);
  });

  test('on the RUNS tab: the event list is the list, no request', async () => {
    await state().fetchRuns();
    const calls = fake.listRuns.mock.calls.length;
    const update = [makeRun({ id: 201, task_id: 9, status: 'running' }), ...newest50.slice(0, 49)];
    handleEvent('run', JSON.stringify(update));
    expect(ids()).toEqual(update.map((r) => r.id));
    expect(fake.listRuns).toHaveBeenCalledTimes(calls);
  });

  test('on the RUNS tab with a task still selected: the whole event list, no request', async () => {
    TaskStore.getState().selectTask(makeTask({ id: 7 }));
    await state().fetchRuns();
    handleEvent('run', JSON.stringify(newest50.slice(0, 5)));
    expect(ids()).toEqual([60, 59, 58, 200, 199]);
    expect(fake.listRuns).toHaveBeenCalledTimes(1);
  });

  test('after the task page closed: the event filtered to the shown task', async () => {
    await state().fetchRuns(7);
    handleEvent('run', JSON.stringify(newest50));
    expect(ids()).toEqual([60, 59, 58]);
  });

  test('unchanged runs keep their identity', async () => {
    await state().fetchRuns();
    const before = state().runs;
    const update = structuredClone(newest50);
    update[1].status = 'errored';
    handleEvent('run', JSON.stringify(update));
    expect(state().runs[0]).toBe(before[0]);
    expect(state().runs[1]).not.toBe(before[1]);
    expect(state().runs[2]).toBe(before[2]);
  });

  test('a background answer that lands after a switch to the RUNS tab is dropped', async () => {
    TaskStore.getState().selectTask(makeTask({ id: 7 }));
    await state().fetchRuns(7);
    const background = deferred<Run[]>();
    fake.listRuns.mockReturnValueOnce(background.promise);
    handleEvent('run', JSON.stringify(newest50));
    await state().fetchRuns();
    background.resolve(taskRuns.slice(0, 50));
    await flush();
    expect(ids()).toEqual(newest50.map((r) => r.id));
  });

  test('a payload that is not a list refetches the shown runs; one that does not parse changes nothing', async () => {
    await state().fetchRuns(7);
    handleEvent('run', '{"oops":true}');
    await flush();
    expect(fake.listRuns).toHaveBeenCalledTimes(2);
    expect(fake.listRuns).toHaveBeenLastCalledWith({ limit: 50, taskId: 7 });
    const before = state().runs;
    handleEvent('run', '[{"id":1,');
    await flush();
    expect(fake.listRuns).toHaveBeenCalledTimes(2);
    expect(state().runs).toBe(before);
  });
});

describe('fetchRecentRuns', () => {
  const recentIds = (limit: number) => {
    const r = state().recent[limit];
    return r && { asked: r.asked, ids: r.runs.map((x) => x.id) };
  };

  test('each limit keeps its own list; an overtaken answer or a failure changes nothing', async () => {
    const [older, longer, newer] = [deferred<Run[]>(), deferred<Run[]>(), deferred<Run[]>()];
    fake.listRuns
      .mockReturnValueOnce(older.promise)
      .mockReturnValueOnce(longer.promise)
      .mockReturnValueOnce(newer.promise);
    const first = state().fetchRecentRuns(500);
    const long = state().fetchRecentRuns(1000);
    const second = state().fetchRecentRuns(500);
    expect(fake.listRuns.mock.calls).toEqual([[{ limit: 500 }], [{ limit: 1000 }], [{ limit: 500 }]]);
    expect(new Set([first, long, second]).size).toBe(3);
    expect(state().recent).toEqual({});

    newer.resolve([makeRun({ id: 3, task_id: 1 })]);
    await flush();
    older.resolve([makeRun({ id: 1, task_id: 1 })]);
    longer.resolve([makeRun({ id: 2, task_id: 1 })]);
    await flush();
    expect([recentIds(500), recentIds(1000)]).toEqual([
      { asked: second, ids: [3] },
      { asked: long, ids: [2] },
    ]);

    fake.listRuns.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    state().fetchRecentRuns(500);
    await flush();
    expect(recentIds(500)).toEqual({ asked: second, ids: [3] });
  });

  test('events and the shown list leave them alone; a reset drops an answer in flight', async () => {
    fake.listRuns.mockResolvedValueOnce([makeRun({ id: 3, task_id: 1 })]);
    state().fetchRecentRuns(500);
    await flush();
    const kept = state().recent;
    await state().fetchRuns();
    handleEvent('run', JSON.stringify(newest50.slice(0, 5)));
    handleEvent('run', '{"oops":true}');
    await flush();
    expect(state().recent).toBe(kept);

    const late = deferred<Run[]>();
    fake.listRuns.mockReturnValueOnce(late.promise);
    state().fetchRecentRuns(1000);
    resetStores();
    late.resolve(newest50);
    await flush();
    expect(state().recent).toEqual({});
  });
});

describe('cancelling', () => {
  test('cancelRun shows a refusal as an error toast', async () => {
    fake.cancelRun.mockRejectedValueOnce(new ApiError(409, '{"error":"run is not active"}'));
    await state().cancelRun(12);
    expect(toasts()).toEqual([{ kind: 'error', title: "Couldn't cancel run #12", message: 'run is not active' }]);
  });

  test.each<[string, Run[], number | null, ReturnType<typeof toasts>]>([
    ['cancels the first active run', [makeRun({ id: 5, task_id: 7 }), makeRun({ id: 4, task_id: 7, status: 'resuming' }), makeRun({ id: 3, task_id: 7, status: 'running' })], 4, []],
    ['no active run: info toast', [makeRun({ id: 5, task_id: 7, status: 'errored' })], null, [{ kind: 'info', title: 'No active run', message: "This task doesn't have a running agent to cancel." }]],
  ])('cancelActiveRunForTask %s', async (_name, runs, cancelled, want) => {
    fake.listRuns.mockResolvedValueOnce(runs);
    fake.cancelRun.mockResolvedValue(undefined);
    await state().cancelActiveRunForTask(7);
    expect(fake.listRuns).toHaveBeenCalledWith({ limit: 10, taskId: 7 });
    expect(fake.cancelRun.mock.calls).toEqual(cancelled === null ? [] : [[cancelled]]);
    expect(toasts()).toEqual(want);
  });

  test('cancelActiveRunForTask shows any failure as "Couldn\'t cancel run"', async () => {
    fake.listRuns.mockResolvedValueOnce([makeRun({ id: 5, task_id: 7, status: 'running' })]);
    fake.cancelRun.mockRejectedValueOnce(new ApiError(404, '{"error":"run not found"}'));
    await state().cancelActiveRunForTask(7);
    expect(toasts()).toEqual([{ kind: 'error', title: "Couldn't cancel run", message: 'run not found' }]);
  });
});

test('a log that arrives after the log view closed or moved on is not shown', async () => {
  const first = deferred<string>();
  fake.getRunLog.mockReturnValueOnce(first.promise).mockResolvedValueOnce('second log');
  const a = state().fetchLog(1);
  await state().fetchLog(2);
  first.resolve('first log');
  await a;
  expect(state().activeRunLog).toBe('second log');

  const late = deferred<string>();
  fake.getRunLog.mockReturnValueOnce(late.promise);
  fake.getRunEvents.mockResolvedValueOnce([{ type: 'init' }]);
  const b = state().fetchLog(3);
  await state().fetchEvents(3);
  expect(state().activeRunEvents).toEqual([{ type: 'init' }]);
  state().clearActiveLog();
  late.resolve('late log');
  await b;
  expect([state().activeRunLog, state().activeRunEvents]).toEqual(['', []]);
});
