// Frame benchmark: headless Chromium against the release daemon holding 1,000
// queued tasks.
//   (a) navigation start to the task list's first screen of rows drawn, and to
//       the whole list of 1,000 laid out (its full height in place, so any row
//       can be scrolled to): median of 5 loads in fresh contexts (nothing
//       cached) and of 5 reloads (scripts cached);
//   (b) a "task" event re-rendered: the event's arrival at the page to the DOM
//       commit of the changed row, a row in the middle of the list scrolled
//       into view (median of 20 renames);
//   (c) cumulative layout shift while those 20 events arrive.
// The daemon runs in a world of its own (temporary HOME and data folder, dead
// loopback addresses for outside services) and the browser reaches loopback only.
//
//   QUORLANE_BINARY=build/release/cmd/quorlane/quorlane npm run bench

import { api, fmt, median, releaseBinary, report, runBench, sleep } from './harness.mjs';

const TASKS = 1000;
const LOADS = 5;
const UPDATES = 20;
const targets = { load: 500, event: 16, cls: 0 };

const binary = releaseBinary('frame-bench');

// Runs in the page before its own scripts: timestamps the list fully drawn,
// each "task" message before the app's listeners see it, each commit of the
// watched row's title, and the layout shifts.
function instrument(rowsWanted) {
  const w = window;
  w.__bench = { screen: null, drawn: null, committed: null, arrivals: [], commits: [], shift: 0, watch: null };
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
    // The first screen: rows down past the bottom of the window.
    if (b.screen === null && list && list.lastElementChild && list.lastElementChild.getBoundingClientRect().top > innerHeight) {
      b.screen = -1;
      // After the frame that paints it; a message rather than a timer, so the
      // rows still being added below (a message per slice) do not starve it.
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => (b.screen = performance.now());
        ch.port2.postMessage(0);
      });
    }
    // Whole: as tall as the rows it holds, drawn or standing in (no row is under 30 px).
    if (b.committed === null && list && list.getBoundingClientRect().height >= rowsWanted * 30) {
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
      screen: window.__bench.screen,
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

runBench(binary, async ({ daemon, browser }) => {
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
  // A row drawn in the middle of the list.
  await page.evaluate(() => {
    const r = document.querySelector('[data-tour="task-list"]').getBoundingClientRect();
    window.scrollTo(0, scrollY + r.top + r.height / 2 - innerHeight / 2);
  });
  await sleep(500);
  const id = await page.evaluate(() => {
    const row = document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('[data-task-id]');
    return row ? Number(row.getAttribute('data-task-id')) : null;
  });
  if (id === null || !ids.includes(id)) throw new Error('no row drawn in the middle of the list');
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

  const screen = median(cold.map((l) => l.screen));
  const warmScreen = median(warm.map((l) => l.screen));
  const load = median(cold.map((l) => l.drawn));
  const warmLoad = median(warm.map((l) => l.drawn));
  const event = median(latencies);
  const rows = [
    ['(a) navigation → first screen of rows drawn', `${fmt(screen)} ms`, `≤ ${targets.load} ms`, screen <= targets.load],
    ['    cached scripts (reload)', `${fmt(warmScreen)} ms`, `≤ ${targets.load} ms`, warmScreen <= targets.load],
    ['    navigation → whole list laid out', `${fmt(load)} ms`, `≤ ${targets.load} ms`, load <= targets.load],
    ['    cached scripts (reload)', `${fmt(warmLoad)} ms`, `≤ ${targets.load} ms`, warmLoad <= targets.load],
    ['(b) "task" event → row committed', `${fmt(event)} ms`, `≤ ${targets.event} ms`, event <= targets.event],
    ['    (max of 20)', `${fmt(Math.max(...latencies))} ms`, '', null],
    ['(c) layout shift over 20 events', shift.toFixed(4), `= ${targets.cls}`, shift === targets.cls],
  ];
  report(`quorlane frame benchmark — ${TASKS} tasks, ${binary}`, rows);
  const breakdown = (loads) => {
    const part = (k) => fmt(median(loads.map((l) => l[k])));
    return (
      `page ${part('html')}, first paint ${part('fcp')}, entry script ${part('script')}, /api/tasks sent ${part('tasksStart')}, ` +
      `answered ${part('tasks')}, first screen drawn ${part('screen')}, whole list committed ${part('committed')}, drawn ${part('drawn')}`
    );
  };
  console.log(`\ncold loads (ms): ${cold.map((l) => fmt(l.drawn)).join(' ')}`);
  console.log(`  medians from navigation start: ${breakdown(cold)}`);
  console.log(`reloads (ms): ${warm.map((l) => fmt(l.drawn)).join(' ')}`);
  console.log(`  medians from navigation start: ${breakdown(warm)}`);
  console.log(`events (ms): ${latencies.map(fmt).join(' ')}`);
});
