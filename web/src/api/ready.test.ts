import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { waitForDaemon, type HealthAnswer } from './ready';

let logSpy: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  logSpy = vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  logSpy.mockRestore();
  vi.useRealTimers();
});

const lines = () => logSpy.mock.calls.map((c: unknown[]) => c[0]);

// A daemon that answers 503 (or fails as given) for its first attempts.
function daemon(failures: (() => Promise<HealthAnswer>)[]) {
  const at: number[] = [];
  const fetch = vi.fn((_url: string) => {
    at.push(Date.now());
    const next = failures.shift();
    return next ? next() : Promise.resolve({ ok: true, status: 200 });
  });
  return { fetch, at };
}

const unavailable = () => Promise.resolve({ ok: false, status: 503 });

describe('waitForDaemon', () => {
  test('polls every 500 ms for the first nine retries, then every 2000 ms, logging #1-#5, #10, #20', async () => {
    const start = Date.now();
    const { fetch, at } = daemon(Array.from({ length: 21 }, () => unavailable));
    let resolved = false;
    void waitForDaemon('http://127.0.0.1:9200', { fetch }).then(() => (resolved = true));

    await vi.advanceTimersByTimeAsync(9 * 500 + 12 * 2000 - 1);
    expect(resolved).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(resolved).toBe(true);

    expect(fetch).toHaveBeenCalledTimes(22);
    expect(fetch.mock.calls.every(([url]) => url === 'http://127.0.0.1:9200/health')).toBe(true);
    const gaps = at.slice(1).map((t, i) => t - at[i]);
    expect(at[0]).toBe(start);
    expect(gaps).toEqual([...Array(9).fill(500), ...Array(12).fill(2000)]);
    expect(lines()).toEqual([
      '[quorlane] waiting for sidecar at http://127.0.0.1:9200/health',
      ...[1, 2, 3, 4, 5, 10, 20].map((k) => `[quorlane] health poll #${k}: status 503`),
      '[quorlane] sidecar ready after 21 attempts',
    ]);
  });

  test('a network failure is logged with its own text, and the first 2xx resolves', async () => {
    const { fetch } = daemon([
      () => Promise.reject(new TypeError('Failed to fetch')),
      () => Promise.resolve({ ok: false, status: 502 }),
    ]);
    const done = waitForDaemon('http://127.0.0.1:9112', { fetch });
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(lines()).toEqual([
      '[quorlane] waiting for sidecar at http://127.0.0.1:9112/health',
      '[quorlane] health poll #1: Failed to fetch',
      '[quorlane] health poll #2: status 502',
      '[quorlane] sidecar ready after 2 attempts',
    ]);
  });

  test('a daemon up at once needs no wait', async () => {
    const { fetch } = daemon([]);
    await waitForDaemon('http://127.0.0.1:9112', { fetch });
    expect(lines().at(-1)).toBe('[quorlane] sidecar ready after 0 attempts');
  });

  test('an empty base (served by the daemon) resolves without a request or a line', async () => {
    const { fetch } = daemon([]);
    await waitForDaemon('', { fetch });
    expect(fetch).not.toHaveBeenCalled();
    expect(lines()).toEqual([]);
  });

  test('in the page served by the daemon, daemonReady is already settled', async () => {
    const { daemonReady } = await import('./ready');
    let settled = false;
    void daemonReady.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(true);
  });
});
