// USAGE tab benchmark: headless Chromium against the release daemon holding
// seven days of usage readings at the 5-s poll (120,960 snapshots) and 1,000
// finished runs over the last 30 days.
//   (a) a click on the USAGE tab to its panels and charts drawn (median of 5,
//       the tab built afresh each time);
//   (b) a click on the burn-rate chart's "7D" range to the chart redrawn with
//       the whole week (median of 5), against its goal of 1.5 s.
// "Drawn" is the frame after the last canvas call that follows the last of the
// tab's answers.
//
//   QUORLANE_BINARY=build/release/cmd/quorlane/quorlane node bench/usage-bench.mjs

import { api, fmt, median, releaseBinary, report, runBench, sleep } from './harness.mjs';

const SNAPSHOTS = (7 * 86400) / 5;
const RUNS = 1000;
const ROUNDS = 5;
const targets = { range: 1500 };

const binary = releaseBinary('usage-bench');

// What the poller stores of one answer of the usage endpoint, about its usual size.
const RAW = JSON.stringify({
  five_hour: { utilization: 42.5, resets_at: '2026-12-16T18:00:00.123456+00:00' },
  seven_day: { utilization: 61, resets_at: '2026-12-20T09:00:00.123456+00:00' },
  seven_day_opus: { utilization: 12, resets_at: '2026-12-20T09:00:00.123456+00:00' },
  seven_day_oauth_apps: null,
});

// Before the page's own scripts: the time of the latest canvas call and of
// the latest answer from the daemon's usage and runs routes.
function instrument() {
  const b = (window.__bench = { lastDraw: 0, lastAnswer: 0 });
  const proto = CanvasRenderingContext2D.prototype;
  for (const name of ['fillRect', 'fill', 'stroke', 'fillText', 'clearRect']) {
    const original = proto[name];
    proto[name] = function (...args) {
      b.lastDraw = performance.now();
      return original.apply(this, args);
    };
  }
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      const path = new URL(e.name).pathname;
      if (path.startsWith('/api/usage') || path === '/api/runs' || path === '/api/status')
        b.lastAnswer = Math.max(b.lastAnswer, e.responseEnd);
    }
  }).observe({ type: 'resource', buffered: true });
}

// Waits until the tab has had its answers and then no canvas call for 400 ms;
// yields the time of the frame after the last call.
async function settled(page, since) {
  await page.waitForFunction(
    (t0) => {
      const b = window.__bench;
      return b.lastAnswer > t0 && b.lastDraw > b.lastAnswer && performance.now() - b.lastDraw > 400;
    },
    since,
    { timeout: 60_000, polling: 50 },
  );
  return page.evaluate(
    () =>
      new Promise((resolve) =>
        requestAnimationFrame(() => setTimeout(() => resolve(window.__bench.lastDraw), 0)),
      ),
  );
}

async function seed(daemon) {
  await api(daemon.origin, 'PUT', '/api/config', { onboarding_completed: 'true' });
  const tasks = [];
  for (let i = 0; i < 20; i++)
    tasks.push((await api(daemon.origin, 'POST', '/api/tasks', { title: `usage task ${i + 1}`, prompt: 'benchmark' })).id);
  daemon.sql(`
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${SNAPSHOTS - 1})
    INSERT INTO usage_snapshots (captured_at, five_hour_util, five_hour_resets_at, seven_day_util, seven_day_resets_at, raw_json)
    SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('-%d seconds', i * 5)),
           (i % 3600) / 36.0, '2026-12-16T18:00:00Z', 40 + (i % 1000) / 50.0, '2026-12-20T09:00:00Z', '${RAW}'
    FROM n;`);
  const models = ['claude-opus-4-6', 'claude-sonnet-4-5', 'claude-haiku-4-5', 'claude-opus-4-1', 'claude-sonnet-4', 'claude-3-7-sonnet', 'claude-3-5-haiku'];
  const ids = tasks.join(',');
  daemon.sql(`
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${RUNS - 1}),
         t(k, id) AS (SELECT key, value FROM json_each('[${ids}]')),
         m(k, name) AS (SELECT key, value FROM json_each('${JSON.stringify(models)}'))
    INSERT INTO runs (task_id, status, cost_usd, num_turns, started_at, ended_at, model, lines_added, lines_removed)
    SELECT (SELECT id FROM t WHERE k = i % ${tasks.length}), 'succeeded', 0.05 + (i % 37) / 10.0, 10,
           strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('-%d minutes', i * 43)),
           strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('-%d minutes', i * 43), '+20 minutes'),
           (SELECT name FROM m WHERE k = i % ${models.length}), i % 400, i % 90
    FROM n;`);
  const count = daemon.sql('SELECT count(*) FROM usage_snapshots;').trim();
  if (Number(count) < SNAPSHOTS) throw new Error(`seeded ${count} snapshots`);
}

runBench(binary, async ({ daemon, browser }) => {
  await seed(daemon);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(instrument);
  await page.goto(daemon.origin + '/');
  await page.locator('[data-tour="task-list"]').waitFor({ timeout: 30_000 });
  const tab = (name) => page.getByRole('button', { name, exact: true }).first();
  const opens = [];
  const ranges = [];
  for (let i = 0; i < ROUNDS; i++) {
    await tab('TASKS').click();
    await page.locator('[data-tour="task-list"]').waitFor();
    await sleep(300);
    const t0 = await page.evaluate(() => performance.now());
    await tab('USAGE').click();
    opens.push((await settled(page, t0)) - t0);
    const t1 = await page.evaluate(() => performance.now());
    // The burn-rate chart's range comes first; the cost chart has one too.
    await page.getByRole('button', { name: '7D', exact: true }).first().click();
    ranges.push((await settled(page, t1)) - t1);
  }
  await context.close();
  const open = median(opens);
  const range = median(ranges);
  report(`quorlane USAGE benchmark — ${SNAPSHOTS} snapshots, ${RUNS} runs, ${binary}`, [
    ['(a) USAGE click → tab drawn', `${fmt(open)} ms`, '', null],
    ['(b) "7D" click → week redrawn', `${fmt(range)} ms`, `≤ ${targets.range} ms`, range <= targets.range],
  ]);
  console.log(`\nopens (ms): ${opens.map(fmt).join(' ')}`);
  console.log(`7D (ms): ${ranges.map(fmt).join(' ')}`);
});
