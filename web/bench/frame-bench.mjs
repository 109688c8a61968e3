// Frame benchmark: headless Chromium against the release daemon holding 1,000
// queued tasks.
//   (a) navigation start to the task list drawn with its 1,000 rows: median of
//       5 loads in fresh contexts (nothing cached) and of 5 reloads (scripts cached);
//   (b) a "task" event re-rendered: the event's arrival at the page to the DOM
//       commit of the changed row (median of 20 renames);
//   (c) cumulative layout shift while those 20 events arrive.
// The daemon runs in a world of its own (temporary HOME and data folder, dead
// loopback addresses for outside services) and the browser reaches loopback only.
//
//   QUORLANE_BINARY=build/release/cmd/quorlane/quorlane npm run bench

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir, cpus } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, daemonEnv, freeLoopbackPort } from '../browser/support/world.mjs';

const TASKS = 1000;
const LOADS = 5;
const UPDATES = 20;
const targets = { load: 500, event: 16, cls: 0 };

const binary =
  process.env.QUORLANE_BINARY ?? fileURLToPath(new URL('../../build/release/cmd/quorlane/quorlane', import.meta.url));
if (!existsSync(binary)) {
  console.error(`frame-bench: no daemon at ${binary}; build the release daemon or set QUORLANE_BINARY`);
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// The same world the browser tests give their daemons.
async function startDaemon() {
  const root = mkdtempSync(join(tmpdir(), 'quorlane-bench-'));
  for (const d of ['home', 'tmp', 'data']) mkdirSync(join(root, d));
  const port = await freeLoopbackPort();
  const env = daemonEnv(root, port);
  const child = spawn(binary, ['serve'], { env, cwd: root, stdio: ['ignore', 'ignore', 'pipe'] });
  process.once('exit', () => child.kill('SIGKILL'));
  let stderr = '';
  child.stderr.on('data', (b) => (stderr += b));
  const origin = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    if (child.exitCode !== null) throw new Error(`daemon exited:\n${stderr}`);
    try {
      if ((await fetch(`${origin}/health`)).ok) break;
    } catch {
      // not up yet
    }
    if (i > 600) throw new Error(`daemon did not answer /health:\n${stderr}`);
    await sleep(50);
  }
  const stop = async () => {
    if (child.exitCode === null) {
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await done;
      clearTimeout(t);
    }
    rmSync(root, { recursive: true, force: true });
  };
  return { origin, stop };
}

async function api(origin, method, path, body) {
  const res = await fetch(origin + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// Runs in the page before its own scripts: timestamps the list fully drawn,
// each "task" message before the app's listeners see it, each commit of the
// watched row's title, and the layout shifts.
function instrument(rowsWanted) {
  const w = window;
  w.__bench = { drawn: null, committed: null, arrivals: [], commits: [], shift: 0, watch: null };
  const b = w.__bench;
  const Native = window.EventSource;
  window.EventSource = class extends Native {
    constructor(url, init) {
      super(url, init);
      // Registered before the app's own listener, so it runs first.
      super.addEventListener('task', () => b.arrivals.push(performance.now()));
    }
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (!e.hadRecentInput) b.shift += e.value;
  }).observe({ type: 'layout-shift', buffered: true });
  const mo = new MutationObserver(() => {
    const list = document.querySelector('[data-tour="task-list"]');
    if (b.committed === null && list && list.childElementCount >= rowsWanted) {
      b.committed = performance.now();
      // Drawn: the frame after the commit has been rendered.
      requestAnimationFrame(() => setTimeout(() => (b.drawn = performance.now()), 0));
    }
    if (b.watch) {
      if (list && list.textContent.includes(b.watch.title)) {
        b.commits.push(performance.now());
        b.watch = null;
      }
    }
  });
  mo.observe(document, { childList: true, subtree: true, characterData: true });
}

// One load, timed from navigation start: the answers it waited on, the
// commit of the rows and the frame that drew them.
async function measureLoad(page, navigate) {
  await navigate();
  await page.waitForFunction(() => window.__bench.drawn !== null, null, { timeout: 30_000 });
  return page.evaluate(() => {
    const res = performance.getEntriesByType('resource');
    const of = (re) => res.filter((r) => re.test(new URL(r.name).pathname));
    const first = (re, key) => Math.min(...of(re).map((r) => r[key]));
    return {
      committed: window.__bench.committed,
      drawn: window.__bench.drawn,
      html: performance.getEntriesByType('navigation')[0].responseEnd,
      // The prerendered empty frame's first paint.
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      script: first(/^\/assets\/index-.*\.js$/, 'responseEnd'),
      tasksStart: first(/^\/api\/tasks$/, 'startTime'),
      tasks: first(/^\/api\/tasks$/, 'responseEnd'),
    };
  });
}

async function main() {
  const daemon = await startDaemon();
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [
      ...chromiumArgs,
      // Nothing leaves the machine: other hosts go to a dead proxy (loopback
      // bypasses proxies) and resolve nowhere. No request interception here,
      // so the figures carry no routing overhead.
      '--proxy-server=http://127.0.0.1:1',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
    ],
  });
  try {
    const page0 = await fetch(daemon.origin + '/');
    if (page0.status !== 200) throw new Error(`GET / answered ${page0.status}: the daemon has no front end embedded`);
    await api(daemon.origin, 'PUT', '/api/config', { onboarding_completed: 'true' });
    const ids = [];
    for (let i = 0; i < TASKS; i += 20) {
      const batch = await Promise.all(
        Array.from({ length: Math.min(20, TASKS - i) }, (_, k) =>
          api(daemon.origin, 'POST', '/api/tasks', { title: `bench task ${i + k + 1}`, prompt: 'benchmark' }),
        ),
      );
      ids.push(...batch.map((t) => t.id));
    }

    // (a) Loads: each in a fresh context (cold cache), then reloads of one
    // page whose cache holds the scripts (the usual case).
    const cold = [];
    for (let i = 0; i < LOADS; i++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      await page.addInitScript(instrument, TASKS);
      cold.push(await measureLoad(page, () => page.goto(daemon.origin + '/')));
      await context.close();
    }
    const warm = [];
    {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      await page.addInitScript(instrument, TASKS);
      await measureLoad(page, () => page.goto(daemon.origin + '/'));
      for (let i = 0; i < LOADS; i++) warm.push(await measureLoad(page, () => page.reload()));
      await context.close();
    }

    // (b) and (c): one page, 20 renames of a task in the middle of the list.
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(instrument, TASKS);
    await page.goto(daemon.origin + '/');
    await page.waitForFunction(() => window.__bench.drawn !== null, null, { timeout: 30_000 });
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/events').catch(() => undefined);
    await sleep(1000);
    const shiftBefore = await page.evaluate(() => window.__bench.shift);
    const id = ids[Math.floor(ids.length / 2)];
    const latencies = [];
    for (let k = 1; k <= UPDATES; k++) {
      const title = `bench rename ${k}`;
      await page.evaluate((watch) => (window.__bench.watch = watch), { title });
      await api(daemon.origin, 'PUT', `/api/tasks/${id}`, { title, prompt: 'benchmark', model: '' });
      await page.waitForFunction(() => window.__bench.watch === null, null, { timeout: 10_000 });
      const { arrivals, commits } = await page.evaluate(() => window.__bench);
      const commit = commits[commits.length - 1];
      const arrival = arrivals.filter((t) => t <= commit).pop();
      if (arrival === undefined) throw new Error('the row changed before any "task" event arrived');
      latencies.push(commit - arrival);
      await sleep(150);
    }
    const shift = (await page.evaluate(() => window.__bench.shift)) - shiftBefore;
    await context.close();

    const load = median(cold.map((l) => l.drawn));
    const warmLoad = median(warm.map((l) => l.drawn));
    const event = median(latencies);
    const fmt = (n) => n.toFixed(1);
    const [l1, l5, l15] = loadavg();
    const rows = [
      ['(a) navigation → 1,000 rows drawn', `${fmt(load)} ms`, `≤ ${targets.load} ms`, load <= targets.load],
      ['    cached scripts (reload)', `${fmt(warmLoad)} ms`, `≤ ${targets.load} ms`, warmLoad <= targets.load],
      ['(b) "task" event → row committed', `${fmt(event)} ms`, `≤ ${targets.event} ms`, event <= targets.event],
      ['    (max of 20)', `${fmt(Math.max(...latencies))} ms`, '', null],
      ['(c) layout shift over 20 events', shift.toFixed(4), `= ${targets.cls}`, shift === targets.cls],
    ];
    console.log(`\nquorlane frame benchmark — ${TASKS} tasks, ${binary}`);
    console.log(`machine: ${cpus().length} CPUs, load average ${l1.toFixed(2)} ${l5.toFixed(2)} ${l15.toFixed(2)}\n`);
    console.log(`${'measure'.padEnd(36)} ${'median'.padStart(10)}  ${'target'.padEnd(10)} ok`);
    for (const [name, value, target, ok] of rows)
      console.log(`${name.padEnd(36)} ${value.padStart(10)}  ${target.padEnd(10)} ${ok === null ? '' : ok ? 'yes' : 'NO'}`);
    const breakdown = (loads) => {
      const part = (k) => fmt(median(loads.map((l) => l[k])));
      return (
        `page ${part('html')}, first paint ${part('fcp')}, entry script ${part('script')}, /api/tasks sent ${part('tasksStart')}, ` +
        `answered ${part('tasks')}, rows committed ${part('committed')}, drawn ${part('drawn')}`
      );
    };
    console.log(`\ncold loads (ms): ${cold.map((l) => fmt(l.drawn)).join(' ')}`);
    console.log(`  medians from navigation start: ${breakdown(cold)}`);
    console.log(`reloads (ms): ${warm.map((l) => fmt(l.drawn)).join(' ')}`);
    console.log(`  medians from navigation start: ${breakdown(warm)}`);
    console.log(`events (ms): ${latencies.map(fmt).join(' ')}`);
    process.exitCode = rows.every((r) => r[3] !== false) ? 0 : 1;
  } finally {
    await browser.close();
    await daemon.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(2);
});
