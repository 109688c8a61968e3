import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeApi, makeStatus, makeTask, resolves, type FakeApi } from '../test/fakeApi';
import { FakeEventSource } from '../test/fakeEventSource';
import { ConnectionStore } from './connection';
import { TaskStore } from './tasks';

const state = () => ConnectionStore.getState();
const sources = () => FakeEventSource.instances;
const latest = () => FakeEventSource.latest()!;
let fake: FakeApi;

beforeEach(() => {
  vi.useFakeTimers();
  fake = fakeApi({ connectSSE: () => new EventSource('/api/events') });
});

afterEach(() => {
  vi.useRealTimers();
});

// Fails the current connection and returns how long until the next one opens.
async function failAndMeasure(): Promise<number> {
  const count = sources().length;
  latest().fail();
  expect(latest().closed).toBe(true);
  let waited = 0;
  while (sources().length === count) {
    await vi.advanceTimersByTimeAsync(500);
    waited += 500;
    if (waited > 60000) throw new Error('no reconnect');
  }
  return waited;
}

describe('connect', () => {
  test('opens the stream, goes live on open and routes named events to the stores', () => {
    state().connect();
    expect(fake.connectSSE).toHaveBeenCalledTimes(1);
    expect(state().connectionStatus).toBe('disconnected');
    latest().open();
    expect([state().connected, state().connectionStatus]).toEqual([true, 'live']);
    latest().emit('task', JSON.stringify([makeTask({ id: 4 })]));
    expect(TaskStore.getState().tasks.map((t) => t.id)).toEqual([4]);
  });

  test('an open after a failure reads tasks, status, usage and requests again, and counts for the views', async () => {
    const reads = ['listTasks', 'getTaskStats', 'getStatus', 'getUsage', 'listRequests'] as const;
    fake = fakeApi({
      connectSSE: () => new EventSource('/api/events'),
      listTasks: resolves([makeTask({ id: 9 })]),
      getTaskStats: resolves({}),
      getStatus: resolves(makeStatus()),
      getUsage: resolves({}),
      listRequests: resolves([]),
    });
    const calls = () => reads.map((name) => fake[name].mock.calls.length);
    state().connect();
    latest().open();
    expect([calls(), state().resyncs]).toEqual([[0, 0, 0, 0, 0], 0]);
    await failAndMeasure();
    expect(calls()).toEqual([0, 0, 0, 0, 0]);
    latest().open();
    expect(state().resyncs).toBe(1);
    expect(calls()).toEqual([1, 1, 1, 1, 1]);
    await vi.waitFor(() => expect(TaskStore.getState().tasks.map((t) => t.id)).toEqual([9]));
    // A plain open again (no failure before it) reads nothing.
    state().connect();
    latest().open();
    expect([calls(), state().resyncs]).toEqual([[1, 1, 1, 1, 1], 1]);
  });

  test('retries after 1, 2, 4, 8, 16, 30, 30 s, and a successful open resets the delay', async () => {
    state().connect();
    latest().open();
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      waits.push(await failAndMeasure());
      expect(state().connectionStatus).toBe('reconnecting');
      expect(state().connected).toBe(true);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    latest().open();
    expect(state().connectionStatus).toBe('live');
    expect(await failAndMeasure()).toBe(1000);
    // Only the newest connection is open at any time.
    expect(sources().slice(0, -1).every((s) => s.closed)).toBe(true);
  });

  test('the wait is exact: nothing before it ends', async () => {
    state().connect();
    latest().fail();
    await vi.advanceTimersByTimeAsync(999);
    expect(sources()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sources()).toHaveLength(2);
  });

  test('closes the current connection and cancels a pending retry first', async () => {
    state().connect();
    const first = latest();
    state().connect();
    expect(first.closed).toBe(true);
    latest().fail();
    state().connect();
    await vi.advanceTimersByTimeAsync(60000);
    expect(sources()).toHaveLength(3);
    expect(latest().closed).toBe(false);
  });
});

test('disconnect cancels the retry, closes the stream and ends disconnected', async () => {
  state().connect();
  latest().open();
  latest().fail();
  state().disconnect();
  await vi.advanceTimersByTimeAsync(60000);
  expect(sources()).toHaveLength(1);
  expect([state().connected, state().connectionStatus]).toEqual([false, 'disconnected']);

  state().connect();
  latest().open();
  state().disconnect();
  expect(latest().closed).toBe(true);
});
