// Finding the daemon: a page given a port by the desktop shell's global talks
// to that port, only after its /health answers; an unusable global is ignored
// and the page stays on its own origin.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page, Request } from 'playwright-core';
import { createTask, startDaemon, type Daemon } from './support/daemon';
import { browserSuite } from './support/suite';

// The daemon that serves the page.
const s = browserSuite();
// The "sidecar": a second daemon whose origin guard admits the first one's page.
let other: Daemon;

beforeAll(async () => {
  other = await startDaemon({ env: { QUORLANE_DEV_ORIGIN: s.daemon.origin } });
  await createTask(s.daemon, 'served by the page origin');
  await createTask(other, 'served by the sidecar');
});

afterAll(async () => {
  await other?.dispose();
});

async function setPortGlobal(page: Page, value: unknown): Promise<void> {
  await page.addInitScript((v) => {
    (window as unknown as { __QUORLANE_PORT__: unknown }).__QUORLANE_PORT__ = v;
  }, value);
}

// Every request to either daemon, in the order the browser sent them.
function recordRequests(page: Page): { port: string; path: string }[] {
  const seen: { port: string; path: string }[] = [];
  page.on('request', (r: Request) => {
    const u = new URL(r.url());
    seen.push({ port: u.port, path: u.pathname });
  });
  return seen;
}

describe('daemon discovery', () => {
  test('a port global sends every call to that port, after its /health', async () => {
    const { page, watch } = await s.open();
    await setPortGlobal(page, other.port);
    const seen = recordRequests(page);
    await page.goto(s.daemon.origin + '/');
    await page.getByText('served by the sidecar').waitFor();
    await expect(page.getByText('served by the page origin').count()).resolves.toBe(0);

    const calls = seen.filter((r) => r.path.startsWith('/api/') || r.path === '/health');
    expect(calls.filter((r) => r.port !== String(other.port))).toEqual([]);
    expect(calls[0]).toEqual({ port: String(other.port), path: '/health' });
    expect(watch.lines(/^\[quorlane\]/)).toEqual([
      `[quorlane] waiting for sidecar at http://127.0.0.1:${other.port}/health`,
      '[quorlane] sidecar ready after 0 attempts',
    ]);
  });

  test('a /health answering 503 logs polls #1 to #5 and #10, and data loads on the first 2xx', async () => {
    const { page, watch } = await s.open();
    await setPortGlobal(page, other.port);
    // While "starting", /health answers 503 and everything else is refused.
    const failures = 12;
    let healthCalls = 0;
    const callsWhileDown: string[] = [];
    await page.route(`http://127.0.0.1:${other.port}/**`, (route) => {
      const path = new URL(route.request().url()).pathname;
      if (path === '/health') {
        healthCalls += 1;
        if (healthCalls <= failures) return route.fulfill({ status: 503, body: 'starting' });
      } else if (healthCalls <= failures) {
        callsWhileDown.push(path);
        return route.abort('connectionrefused');
      }
      return route.fallback();
    });
    await page.goto(s.daemon.origin + '/');
    // Nine retries 500 ms apart, then 2 s apart: about 10.5 s for twelve failures.
    await page.getByText('served by the sidecar').waitFor();

    // Only the task list's own fetch at first display goes out early; the
    // frame's first loads and the event stream wait for the daemon.
    const early = new Set(['/api/tasks', '/api/tasks/stats']);
    expect(callsWhileDown.filter((p) => !early.has(p))).toEqual([]);
    expect(healthCalls).toBe(failures + 1);
    expect(watch.lines(/^\[quorlane\]/)).toEqual([
      `[quorlane] waiting for sidecar at http://127.0.0.1:${other.port}/health`,
      ...[1, 2, 3, 4, 5, 10].map((k) => `[quorlane] health poll #${k}: status 503`),
      `[quorlane] sidecar ready after ${failures} attempts`,
    ]);
  });

  test.each([
    ['zero', 0],
    ['a negative number', -1],
    ['a text', 'PORT'],
    ['a numeric text', 'OTHER'],
    ['a fraction', 0.5],
  ])('a global that is %s is ignored', async (_name, raw) => {
    const value = raw === 'OTHER' ? String(other.port) : raw;
    const { page, watch } = await s.open();
    await setPortGlobal(page, value);
    const seen = recordRequests(page);
    await page.goto(s.daemon.origin + '/');
    await page.getByText('served by the page origin').waitFor();
    const foreign = seen.filter((r) => r.port !== String(s.daemon.port));
    expect(foreign).toEqual([]);
    // Served by the daemon itself: nothing waits.
    expect(watch.lines(/^\[quorlane\]/)).toEqual([]);
  });
});
