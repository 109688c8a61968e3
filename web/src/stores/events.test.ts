import { beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeApi, flush, makeRequest, makeRun, makeTask, resolves, type FakeApi } from '../test/fakeApi';
import { handleEvent, voiceOpenEvent } from './events';
import { RequestStore } from './requests';
import { RunStore } from './runs';
import { TaskStore } from './tasks';
import { UsageStore } from './usage';

let fake: FakeApi;

beforeEach(() => {
  fake = fakeApi({
    listTasks: resolves([makeTask({ id: 1, status: 'resumable' })]),
    getTaskStats: resolves({}),
    listRequests: resolves([makeRequest({ id: 4, task_id: 1 })]),
    listRuns: resolves([makeRun({ id: 2, task_id: 1 })]),
  });
});

const callCount = () =>
  Object.values(fake).reduce((n, m) => n + (typeof m === 'function' ? (m as { mock: { calls: unknown[] } }).mock.calls.length : 0), 0);

// What the stores hold, without their actions.
function data() {
  const t = TaskStore.getState();
  const r = RunStore.getState();
  const u = UsageStore.getState();
  const q = RequestStore.getState();
  return { tasks: t.tasks, selected: t.selectedTask, runs: r.runs, usage: u.usage, status: u.status, pending: q.pending, revision: q.revision };
}

function seed() {
  TaskStore.getState().applyTasks([makeTask({ id: 1 }), makeTask({ id: 2 })]);
  TaskStore.getState().selectTask(TaskStore.getState().tasks[1]);
  RunStore.getState().applyRuns([makeRun({ id: 3, task_id: 2 })]);
  UsageStore.getState().applyUsage({ five_hour_util: 40 });
  RequestStore.getState().applyRequests([makeRequest({ id: 5, task_id: 2 })]);
}

describe('payloads that do not parse, or are not the record the event carries, change nothing', () => {
  test.each<[string, string]>([
    ['usage', '{"five_hour_util":'],
    ['usage', 'null'],
    ['usage', '[1,2]'],
    ['usage', '"text"'],
    ['status', 'not json'],
    ['status', '42'],
    ['task', '[{"id":1,'],
    ['task', ''],
    ['run', '[{"id":3'],
    ['run', 'undefined'],
  ])('%s %j', async (name, payload) => {
    seed();
    const before = data();
    handleEvent(name, payload);
    await flush();
    expect(data()).toEqual(before);
    expect(data().tasks).toBe(before.tasks);
    expect(callCount()).toBe(0);
  });

  test.each([['caffeinate', '{"active":true}'], ['notification', '{"title":"quorlane"}'], ['mystery', '[]']])(
    '%s is not acted on',
    async (name, payload) => {
      seed();
      const before = data();
      handleEvent(name, payload);
      await flush();
      expect(data()).toEqual(before);
      expect(callCount()).toBe(0);
    },
  );
});

describe('"task"', () => {
  test('a list replaces the tasks; the open task deleted elsewhere closes its page', () => {
    seed();
    handleEvent('task', JSON.stringify([makeTask({ id: 1, status: 'done' })]));
    expect(TaskStore.getState().tasks.map((t) => t.status)).toEqual(['done']);
    expect(TaskStore.getState().selectedTask).toBeNull();
  });

  test('the open task still there follows the event', () => {
    seed();
    handleEvent('task', JSON.stringify([makeTask({ id: 2, title: 'renamed' })]));
    expect(TaskStore.getState().selectedTask?.title).toBe('renamed');
  });

  test.each(['{}', 'null', '[1,2]', '[{"title":"no id"}]'])('%s refetches the list', async (payload) => {
    handleEvent('task', payload);
    await flush();
    expect(fake.listTasks).toHaveBeenCalledTimes(1);
    expect(TaskStore.getState().tasks.map((t) => t.id)).toEqual([1]);
  });
});

describe('"request"', () => {
  test.each<[string, string, number[], number]>([
    ['a list is applied', JSON.stringify([makeRequest({ id: 9, task_id: 1 })]), [9], 0],
    ['anything else refetches', '{"requests":[]}', [4], 1],
    ['a payload that does not parse refetches', '[{', [4], 1],
  ])('%s, and the task list is refetched too', async (_name, payload, want, requestFetches) => {
    handleEvent('request', payload);
    await flush();
    expect(RequestStore.getState().pending.map((r) => r.id)).toEqual(want);
    expect(RequestStore.getState().revision).toBe(1);
    expect(fake.listRequests).toHaveBeenCalledTimes(requestFetches);
    if (requestFetches) expect(fake.listRequests).toHaveBeenCalledWith('pending');
    expect(fake.listTasks).toHaveBeenCalledTimes(1);
    expect(TaskStore.getState().tasks.map((t) => t.status)).toEqual(['resumable']);
  });
});

test('"usage" and "status" are applied', () => {
  handleEvent('usage', '{"five_hour_util":55,"captured_at":"2026-01-05T10:00:00Z"}');
  handleEvent('status', '{"window_state":"OPEN","pending_request_count":2}');
  expect(UsageStore.getState().usage).toEqual({ five_hour_util: 55, captured_at: '2026-01-05T10:00:00Z' });
  expect(UsageStore.getState().status).toMatchObject({ window_state: 'OPEN', pending_request_count: 2 });
});

test('"voice-open" dispatches the window event', () => {
  const heard = vi.fn();
  window.addEventListener(voiceOpenEvent, heard);
  handleEvent('voice-open', 'null');
  window.removeEventListener(voiceOpenEvent, heard);
  expect(heard).toHaveBeenCalledTimes(1);
});
