// Long-list benchmark: headless Chromium against the release daemon, the task
// list at 45 and at 10,000 queued tasks in the same run.
//   (a) scrolling: the page scrolled 40 px a frame down to the end of the
//       list and back, the time between frames (p50, p95);
//   (b) the rows in the DOM once the list has settled;
//   (c) interactions: the "All" and "Active" filters clicked, j and k pressed,
//       each from input to the next paint (the browser's Event Timing), and the
//       longest task while they ran.
// The daemon runs in a world of its own (temporary HOME and data folder, dead
// loopback addresses for outside services) and the browser reaches loopback only.
//
//   QUORLANE_BINARY=build/release/cmd/quorlane/quorlane node bench/list-bench.mjs

import { api, fmt, releaseBinary, report, runBench, sleep } from './harness.mjs';

const SIZES = [45, 10_000];
const FRAMES_PER_PASS = 400;
const targets = { p95: 25, interaction: 100 };

const binary = releaseBinary('list-bench');

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// Runs in the page before its own scripts: every interaction's duration (input
// to next paint) and every long task.
function instrument() {
  const b = (window.__bench = { events: [], longTasks: [] });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.interactionId) b.events.push({ name: e.name, duration: e.duration });
  }).observe({ type: 'event', durationThreshold: 16, buffered: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) b.longTasks.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
}

async function addTasks(origin, from, to) {
  for (let i = from; i < to; i += 50) {
    await Promise.all(
      Array.from({ length: Math.min(50, to - i) }, (_, k) =>
        api(origin, 'POST', '/api/tasks', { title: `bench task ${i + k + 1}`, prompt: 'benchmark' }),
      ),
    );
  }
}

// Scrolls down by 40 px a frame until the end (or the frame budget), then back
// up; gives the time between consecutive frames.
function scrollFrames(frames) {
  return new Promise((resolve) => {
    const gaps = [];
    let last = null;
    let dir = 1;
    let n = 0;
    const step = (t) => {
      if (last !== null) gaps.push(t - last);
      last = t;
      if (++n > frames) return resolve(gaps);
      const max = document.documentElement.scrollHeight - innerHeight;
      if (dir > 0 && (scrollY >= max || n > frames / 2)) dir = -1;
      window.scrollBy(0, 40 * dir);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

async function settle(page) {
  // Two frames and a quiet spell, so nothing of the last step is still running.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 200)))));
}

async function interactions(page) {
  await page.evaluate(() => {
    window.__bench.events.length = 0;
    window.__bench.longTasks.length = 0;
    window.scrollTo(0, 0);
  });
  const filter = (label) => page.locator('.task-filters__filter', { hasText: label });
  const worst = {};
  const take = async (what) => {
    await settle(page);
    const events = await page.evaluate(() => window.__bench.events.splice(0));
    worst[what] = Math.max(worst[what] ?? 0, ...events.map((e) => e.duration), 0);
  };
  for (let round = 0; round < 3; round++) {
    await filter('All').click();
    await take('"All" filter');
    await filter('Active').click();
    await take('"Active" filter');
  }
  await page.locator('.task-list').click({ position: { x: 5, y: 5 } }).catch(() => undefined);
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press('j');
    await take('j');
  }
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('k');
    await take('k');
  }
  const longest = await page.evaluate(() => Math.max(0, ...window.__bench.longTasks));
  return { worst, longest };
}

async function measure(browser, origin, tasks) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.addInitScript(instrument);
  await page.goto(origin + '/');
  await page.locator('.taskrow').first().waitFor({ timeout: 60_000 });
  // The list is whole once its last task's row can be reached: wait until the
  // page stops growing.
  let height = -1;
  for (let i = 0; i < 600; i++) {
    await settle(page);
    const now = await page.evaluate(() => document.documentElement.scrollHeight);
    if (now === height) break;
    height = now;
  }
  const domRows = await page.evaluate(() => document.querySelectorAll('.taskrow').length);
  const gaps = await page.evaluate(scrollFrames, FRAMES_PER_PASS);
  const acts = await interactions(page);
  await context.close();
  return { tasks, domRows, p50: quantile(gaps, 0.5), p95: quantile(gaps, 0.95), max: Math.max(...gaps), ...acts };
}

runBench(binary, async ({ daemon, browser }) => {
  await api(daemon.origin, 'PUT', '/api/config', { onboarding_completed: 'true' });
  const results = [];
  let made = 0;
  for (const size of SIZES) {
    await addTasks(daemon.origin, made, size);
    made = size;
    results.push(await measure(browser, daemon.origin, size));
  }
  const rows = [];
  for (const r of results) {
    const big = r.tasks === SIZES[SIZES.length - 1];
    const n = r.tasks.toLocaleString('en');
    rows.push([`(a) ${n} tasks: frame while scrolling p50`, `${fmt(r.p50)} ms`, '', null]);
    rows.push([`    p95`, `${fmt(r.p95)} ms`, big ? `< ${targets.p95} ms` : '', big ? r.p95 < targets.p95 : null]);
    rows.push([`    max`, `${fmt(r.max)} ms`, '', null]);
    rows.push([`(b) ${n} tasks: rows in the DOM`, String(r.domRows), '', null]);
    for (const [what, ms] of Object.entries(r.worst))
      rows.push([`(c) ${n} tasks: ${what} (worst)`, `${fmt(ms)} ms`, `< ${targets.interaction} ms`, ms < targets.interaction]);
    rows.push([`    longest task meanwhile`, `${fmt(r.longest)} ms`, '', null]);
  }
  report(`quorlane long-list benchmark — ${SIZES.join(' and ')} tasks, ${binary}`, rows);
});
