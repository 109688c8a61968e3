// The RUNS, USAGE and CONFIG tabs and the keyboard help against the real
// daemon: seeded runs with their logs in the table and the log dialog, the
// usage panels and their four canvases from seeded readings and run costs,
// the settings saved and read back, the account switch.

import { beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { screenshotDir, shot } from './support/browser';
import { createTask, hasSqlite3, type SeededTask } from './support/daemon';
import { openFrame, soon } from './support/page';
import { insert, minutesAgo, seedRun, seedSnapshots, writeRunLog } from './support/seed';
import { browserSuite } from './support/suite';

const s = browserSuite();
// Runs and readings go straight into the database; without sqlite3 there is nothing to show.
const sqlite = hasSqlite3();

const DAY = 1440;
// Pinned so the expected clock texts can be worked out here.
const utc = { timezoneId: 'UTC' } as const;

interface SeededRun {
  id: number;
  task: SeededTask;
  status: string;
  cost: string;
  turns: string;
  dur: string;
  started: string;
}

let parser: SeededTask;
let login: SeededTask;
// Newest first, as the table shows them.
const runs: SeededRun[] = [];
let withSession: SeededRun;

const sessionId = 'sess-7f3a-29c1';
const worktree = '/tmp/wt/refactor parser';

beforeAll(async () => {
  parser = await createTask(s.daemon, 'Refactor the config parser');
  login = await createTask(s.daemon, 'Fix the flaky login test');
  if (!sqlite) return;
  const d = s.daemon;
  // Seeded oldest first, so ids and start times agree on the order.
  const plan = [
    { task: login, status: 'timed_out', cost_usd: 0.05, num_turns: 3, start: 6 * DAY, length: 1.5, model: 'claude-opus-4-6', lines: [5, 1], dur: '1m 30s' },
    { task: parser, status: 'succeeded', cost_usd: 0.1234, num_turns: 7, start: 3 * DAY, length: 25, model: 'claude-opus-4-6', lines: [120, 30], dur: '25m 0s', session: true },
    { task: login, status: 'succeeded', cost_usd: 2.5, num_turns: 12, start: DAY, length: 65, model: 'claude-sonnet-4-5-20250929', lines: [40, 10], dur: '1h 5m' },
    // Finished without an end time: Dur has nothing to measure.
    { task: parser, status: 'errored', cost_usd: 0, num_turns: 0, start: 50, length: null, model: '', lines: [0, 0], dur: '-' },
  ] as const;
  for (const p of plan) {
    const started = minutesAgo(p.start);
    const id = seedRun(d, {
      task_id: p.task.id,
      status: p.status,
      cost_usd: p.cost_usd,
      num_turns: p.num_turns,
      started_at: started,
      ended_at: p.length === null ? '' : minutesAgo(p.start - p.length),
      model: p.model,
      lines_added: p.lines[0],
      lines_removed: p.lines[1],
      ...('session' in p ? { session_id: sessionId } : {}),
    });
    if ('session' in p) d.sql(`UPDATE runs SET worktree_path = '${worktree}' WHERE id = ${id}`);
    runs.unshift({
      id,
      task: p.task,
      status: p.status,
      cost: `$${p.cost_usd.toFixed(4)}`,
      turns: String(p.num_turns),
      dur: p.dur,
      started,
    });
  }
  withSession = runs[2];
  writeRunLog(d, withSession.id, [
    { type: 'system', subtype: 'init', session_id: sessionId, model: 'claude-opus-4-6' },
    {
      type: 'assistant',
      message: {
        content: [
          { type: 'text', text: 'The parser reads every key twice; I will merge the two passes.' },
          { type: 'tool_use', id: 'tu_1', name: 'Bash', input: { command: 'make test-parser' } },
        ],
      },
    },
    { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'tu_1', content: 'all 42 parser tests passed' }] } },
    { type: 'result', subtype: 'success', total_cost_usd: 0.1234, num_turns: 7, duration_ms: 1_500_000, is_error: false, result: 'merged' },
  ]);
  // A long log with oversize pieces: a word of 3,000 letters, a tool input
  // of one long value, and many steps, so the area must scroll.
  writeRunLog(d, runs[1].id, [
    { type: 'assistant', message: { content: [{ type: 'text', text: `token:${'x'.repeat(3000)}` }] } },
    {
      type: 'assistant',
      message: { content: [{ type: 'tool_use', id: 'tu_9', name: 'Write', input: { path: `/src/${'deep/'.repeat(150)}login.ts` } }] },
    },
    ...Array.from({ length: 60 }, (_, i) => ({
      type: 'assistant',
      message: { content: [{ type: 'text', text: `step ${i + 1} of the login fix` }] },
    })),
  ]);

  // Readings every five minutes over 30 hours, and one newest reading with
  // a scoped weekly limit (the daemon reads those from the raw answer).
  seedSnapshots(d, 30, 300);
  // A few older ones, so 3D and 7D differ.
  for (let h = 90; h <= 100; h += 2)
    insert(d, 'usage_snapshots', { captured_at: minutesAgo(h * 60), five_hour_util: h - 30, seven_day_util: 20 });
  const inHours = (h: number) => new Date(Date.now() + h * 3_600_000).toISOString().replace(/\.\d+Z$/, 'Z');
  insert(d, 'usage_snapshots', {
    captured_at: inHours(0.001),
    five_hour_util: 37.4,
    five_hour_resets_at: inHours(2),
    seven_day_util: 41.2,
    seven_day_resets_at: inHours(53),
    raw_json: JSON.stringify({
      limits: [{ kind: 'weekly_scoped', percent: 63.6, scope: { model: { display_name: 'claude-opus-4-6' } } }],
    }),
  });
});

function tab(page: Page, label: string) {
  return page.locator('.frame-tabs').getByRole('button', { name: label, exact: true });
}

// A clock text as the page writes it under UTC: 2:05pm today, else Dec 13 2:05pm.
function utcClock(iso: string, now = new Date()): string {
  const d = new Date(iso);
  const h = d.getUTCHours();
  const clock = `${h % 12 === 0 ? 12 : h % 12}:${String(d.getUTCMinutes()).padStart(2, '0')}${h < 12 ? 'am' : 'pm'}`;
  if (d.toISOString().slice(0, 10) === now.toISOString().slice(0, 10)) return clock;
  const month = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'][d.getUTCMonth()];
  const year = d.getUTCFullYear() === now.getUTCFullYear() ? '' : ` ${d.getUTCFullYear()}`;
  return `${month} ${d.getUTCDate()}${year} ${clock}`;
}

async function fullShot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
}

describe.skipIf(!sqlite)('runs view', () => {
  // Cell texts as written (the status is set in capitals by style only).
  async function tableCells(page: Page): Promise<string[][]> {
    return page
      .locator('.runs-table__row:not(.runs-table__row--head)')
      .evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('[role="cell"]')].map((c) => c.textContent ?? '')));
  }

  const rowOf = (page: Page, id: number) =>
    page.locator('.runs-table__row').filter({ has: page.locator('.runs-table__id').getByText(String(id), { exact: true }) });

  test('the table shows each run of both tasks, newest first, and a run opens its log', async () => {
    const { page, context } = await s.open({ ...utc, permissions: ['clipboard-read', 'clipboard-write'] });
    await openFrame(page, s.daemon);
    const listed = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/runs');
    await tab(page, 'RUNS').click();
    // Every task's runs: no task id, the latest fifty.
    expect(Object.fromEntries(new URL((await listed).url()).searchParams)).toEqual({ limit: '50' });
    const header = page.locator('.runs-table__row--head [role="columnheader"]');
    await header.first().waitFor();
    await expect(header.allInnerTexts()).resolves.toEqual(['ID', 'TASK', 'STATUS', 'STARTED', 'COST', 'TURNS', 'DUR', '']);
    await expect
      .poll(() => tableCells(page), soon)
      .toEqual(
        runs.map((r) => [String(r.id), r.task.title, r.status, utcClock(r.started), r.cost, r.turns, r.dur, '']),
      );
    // The start's full timestamp on hover; finished runs have no cancel button.
    const titles = await page.locator('.runs-table__started').evaluateAll((els) => els.map((e) => e.getAttribute('title')));
    expect(titles).toEqual(runs.map((r) => r.started.replace('T', ' ').replace('Z', '')));
    await expect(page.locator('.runs-table__cancel').count()).resolves.toBe(0);
    await shot(page, 'runs-view');

    // The run with a session: title, condensed events, no raw start-up lines.
    await rowOf(page, withSession.id).click();
    const dialog = page.getByRole('dialog');
    await expect(dialog.getByRole('heading').textContent()).resolves.toBe(
      `Run #${withSession.id} Log — started ${utcClock(withSession.started)}`,
    );
    const events = dialog.locator('.run-event');
    await expect.poll(() => events.allInnerTexts(), soon).toEqual([
      expect.stringContaining('The parser reads every key twice; I will merge the two passes.'),
      expect.stringMatching(/^Bash\s*command=make test-parser\s*show details$/),
      expect.stringContaining('all 42 parser tests passed'),
      expect.stringMatching(/^\$0\.1234\s*7 turns\s*25m 0s$/),
    ]);
    await dialog.getByRole('button', { name: 'show details' }).click();
    await expect(dialog.locator('.run-event__input').innerText()).resolves.toBe('{\n  "command": "make test-parser"\n}');
    // Cancel only for an active run.
    await expect(dialog.getByRole('button', { name: 'Cancel', exact: true }).count()).resolves.toBe(0);
    await shot(page, 'runs-log-dialog');

    // The search highlights in any case and hides nothing (the open details count too).
    await dialog.getByPlaceholder('Search log...').fill('PARSER');
    await expect.poll(() => dialog.locator('mark').allTextContents(), soon).toEqual(['parser', 'parser', 'parser', 'parser']);
    await expect(events.count()).resolves.toBe(4);
    // Raw mode keeps only the lines holding the search, the init line never.
    await dialog.getByRole('switch').click();
    const raw = dialog.locator('.run-log__raw');
    await raw.waitFor();
    const lines = (await raw.innerText()).split('\n');
    expect(lines.map((l) => JSON.parse(l).type)).toEqual(['assistant', 'user']);

    // The resume command from the daemon, on the clipboard and in the toast.
    const copy = dialog.getByRole('button', { name: 'Copy resume cmd' });
    await expect(copy.getAttribute('title')).resolves.toBe(
      `Copy the shell command that reattaches to session ${sessionId}`,
    );
    const { command } = await s.daemon.api<{ command: string }>('GET', `/api/runs/${withSession.id}/resume`);
    expect(command).toBe(`cd '${worktree}' && claude --resume '${sessionId}'`);
    await copy.click();
    const toast = page.locator('.toast').filter({ hasText: 'Resume command copied' });
    await expect(toast.locator('.toast__message').innerText()).resolves.toBe(command);
    await expect(page.evaluate(() => navigator.clipboard.readText())).resolves.toBe(command);
    await context.clearPermissions();

    await dialog.getByRole('button', { name: '×' }).click();
    await dialog.waitFor({ state: 'detached' });

    // A run without a session offers no resume; a run without a log says so.
    await rowOf(page, runs[0].id).click();
    await expect(dialog.getByRole('heading').textContent()).resolves.toBe(
      `Run #${runs[0].id} Log — started ${utcClock(runs[0].started)}`,
    );
    await dialog.getByText('No events recorded', { exact: true }).waitFor();
    await expect(dialog.getByRole('button', { name: 'Copy resume cmd' }).count()).resolves.toBe(0);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  test('the resume copy is busy while asked, and says so when there is no session or no answer', async () => {
    const { page } = await s.open(utc);
    let release: () => void = () => undefined;
    const held = new Promise<void>((r) => (release = r));
    await page.route(`**/api/runs/${withSession.id}/resume`, async (route) => {
      await held;
      return route.fallback();
    });
    await openFrame(page, s.daemon);
    await tab(page, 'RUNS').click();
    await rowOf(page, withSession.id).click();
    const dialog = page.getByRole('dialog');

    // Held answer: the button waits, disabled.
    await dialog.getByRole('button', { name: 'Copy resume cmd' }).click();
    const busy = dialog.getByRole('button', { name: 'Copying…' });
    await expect(busy.isDisabled()).resolves.toBe(true);
    // The page may not reach the clipboard here; either toast carries the command.
    release();
    await page.locator('.toast').filter({ hasText: /Resume command copied|Couldn't reach the clipboard/ }).waitFor();
    await dialog.getByRole('button', { name: 'Copy resume cmd' }).waitFor();

    // An answer without a command, then a failed one.
    await page.unroute(`**/api/runs/${withSession.id}/resume`);
    let fail = false;
    await page.route(`**/api/runs/${withSession.id}/resume`, (route) =>
      fail
        ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"worktree vanished"}' })
        : route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ run_id: withSession.id, command: '' }) }),
    );
    await dialog.getByRole('button', { name: 'Copy resume cmd' }).click();
    const info = page.locator('.toast--info').filter({ hasText: `Run #${withSession.id} has no session` });
    await expect(info.locator('.toast__message').textContent()).resolves.toBe(
      'It never reported a session id, so there is nothing to resume.',
    );
    fail = true;
    await dialog.getByRole('button', { name: 'Copy resume cmd' }).click();
    const error = page.locator('.toast--error').filter({ hasText: `Couldn't build a resume command for run #${withSession.id}` });
    await expect(error.locator('.toast__message').textContent()).resolves.toBe('worktree vanished');
  });

  test('a long log with oversize lines scrolls to its end and never widens the dialog', async () => {
    const { page } = await s.open(utc);
    await openFrame(page, s.daemon);
    await tab(page, 'RUNS').click();
    await rowOf(page, runs[1].id).click();
    const dialog = page.getByRole('dialog');
    const area = dialog.locator('.run-log__area');
    const layout = () =>
      area.evaluate((el) => {
        const panel = el.closest('[role="dialog"]')!;
        return {
          atEnd: el.scrollTop + el.clientHeight >= el.scrollHeight - 2,
          scrolls: el.scrollHeight > el.clientHeight,
          wide: el.scrollWidth > el.clientWidth || panel.scrollWidth > panel.clientWidth,
        };
      });
    await dialog.getByText('step 60 of the login fix', { exact: true }).waitFor();
    await expect.poll(layout, soon).toEqual({ atEnd: true, scrolls: true, wide: false });
    // The long word is cut at 500 characters until expanded; the tool input
    // summary is shown as the daemon wrote it, the whole input under details.
    const word = dialog.locator('.collapsible-text').first();
    await expect(word.textContent()).resolves.toBe(`token:${'x'.repeat(494)}...expand`);
    const listed = await s.daemon.api<{ type: string; input_summary?: string }[]>('GET', `/api/runs/${runs[1].id}/events`);
    await expect(dialog.locator('.run-event__summary').textContent()).resolves.toBe(
      listed.find((e) => e.type === 'tool_use')!.input_summary,
    );
    await word.getByRole('button', { name: 'expand' }).click();
    await expect(word.textContent()).resolves.toBe(`token:${'x'.repeat(3000)}collapse`);
    await dialog.getByRole('button', { name: 'show details' }).click();
    await expect(dialog.locator('.run-event__input').textContent()).resolves.toContain(`${'deep/'.repeat(150)}login.ts`);
    await expect(layout()).resolves.toMatchObject({ wide: false });

    // The raw log: the same lines as text, scrolled to the end, wrapped.
    await dialog.getByRole('switch').click();
    await dialog.locator('.run-log__raw').waitFor();
    await expect.poll(layout, soon).toEqual({ atEnd: true, scrolls: true, wide: false });
    const raw = await dialog.locator('.run-log__raw').textContent();
    expect(raw!.split('\n')).toHaveLength(62);
  });
});

// What the page can tell of each canvas: its CSS and backing size and how
// many pixels were painted.
async function canvases(page: Page) {
  return page.locator('[data-tour="usage-panel"] canvas').evaluateAll((els) =>
    (els as HTMLCanvasElement[]).map((c) => {
      const box = c.getBoundingClientRect();
      const data = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
      let painted = 0;
      let hash = 0;
      for (let i = 3; i < data.length; i += 4) {
        if (data[i] > 0) painted++;
        hash = (hash * 31 + data[i - 3] + data[i]) | 0;
      }
      const title = c.closest('section')?.querySelector('h2')?.textContent ?? '';
      return { title, cssW: box.width, cssH: box.height, w: c.width, h: c.height, painted, hash };
    }),
  );
}

describe.skipIf(!sqlite)('usage view', () => {
  const panelTitles = [
    'API UTILIZATION',
    'WEEKLY BY MODEL',
    'STREAK',
    'ACHIEVEMENTS',
    'USAGE LEADERBOARD',
    'BURN RATE',
    'DAILY SPEND',
    'COST EFFICIENCY',
    'TOKEN ACTIVITY',
  ];

  async function openUsage(page: Page): Promise<void> {
    await openFrame(page, s.daemon);
    const history = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/usage/history');
    await tab(page, 'USAGE').click();
    expect(new URL((await history).url()).searchParams.get('hours')).toBe('24');
    await page.locator('.heatmap__cell[data-day]').first().waitFor();
    await expect.poll(async () => (await canvases(page)).filter((c) => c.painted > 0).length, soon).toBe(4);
  }

  test('the panels in order, the four charts drawn, the heatmap and the scheduler card', async () => {
    const { page } = await s.open(utc);
    await openUsage(page);
    const usage = page.locator('[data-tour="usage-panel"]');
    await expect(usage.locator('.usage-panel__title').allInnerTexts()).resolves.toEqual(panelTitles);

    // Figures of the newest reading.
    const util = usage.locator('.usage-panel').filter({ hasText: 'API UTILIZATION' });
    await expect(util.locator('.usage-bar').allInnerTexts()).resolves.toEqual([
      expect.stringMatching(/^5H WINDOW\s*37%$/),
      expect.stringMatching(/^7D WINDOW\s*41%$/),
    ]);
    await expect(util.innerText()).resolves.toMatch(/5H RESETS IN\s*1h 5\dm \d+s/);
    await expect(usage.locator('.usage-panel').filter({ hasText: 'WEEKLY BY MODEL' }).locator('.usage-bar').innerText()).resolves.toMatch(
      /^OPUS-4\s*64%$/,
    );

    // Totals over the seeded runs.
    const streak = await s.daemon.api<{ total_runs: number; active_days: number }>('GET', '/api/usage/streak');
    expect(streak.total_runs).toBe(4);
    const streakPanel = usage.locator('.usage-panel').filter({ hasText: 'STREAK' });
    await expect(streakPanel.innerText()).resolves.toMatch(/LIFETIME\s*\$2\.67/);
    await expect(streakPanel.innerText()).resolves.toMatch(/RUNS\s*4\b/);
    await expect(streakPanel.innerText()).resolves.toMatch(/LINES\s*\+165 −41/);
    await expect(usage.locator('.usage-panel').filter({ hasText: 'DAILY SPEND' }).locator('.usage-panel__aside').innerText()).resolves.toBe(
      '$2.67 total',
    );
    await expect(usage.locator('.usage-panel').filter({ hasText: 'TOKEN ACTIVITY' }).locator('.usage-panel__aside').innerText()).resolves.toBe(
      '3 active days · $2.67',
    );
    const board = usage.locator('.usage-panel').filter({ hasText: 'USAGE LEADERBOARD' });
    await expect(board.innerText()).resolves.toContain('TOP SPEND DAYS');

    // The tiles' faces are drawn in colour in the page's own font: without a
    // colour emoji font on the machine each one is an empty box.
    const faces = usage.locator('.usage-achievement__face');
    await expect(faces.count()).resolves.toBeGreaterThan(0);
    const colouredPixels = await faces.first().evaluate((face) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const g = canvas.getContext('2d')!;
      g.font = `48px ${getComputedStyle(face).fontFamily}`;
      g.textBaseline = 'top';
      g.fillStyle = '#000';
      g.fillText(face.textContent ?? '', 4, 4);
      const px = g.getImageData(0, 0, 64, 64).data;
      let coloured = 0;
      for (let i = 0; i < px.length; i += 4)
        if (px[i + 3] > 0 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 40) coloured++;
      return coloured;
    });
    expect(colouredPixels).toBeGreaterThan(100);

    // Every chart painted at the pixel ratio of the page (1 here).
    const drawn = await canvases(page);
    expect(drawn.map((c) => c.title)).toEqual(['BURN RATE', 'DAILY SPEND', 'COST EFFICIENCY', 'COST EFFICIENCY']);
    for (const c of drawn) {
      expect(c.painted).toBeGreaterThan(0);
      expect([c.w, c.h]).toEqual([Math.round(c.cssW), Math.round(c.cssH)]);
    }
    expect(drawn.map((c) => c.cssH)).toEqual([160, 120, 130, 130]);
    await expect(usage.locator('.usage-cost__legend-label').allInnerTexts()).resolves.toEqual(['opus-4-6', 'sonnet-4-5']);

    // The heatmap: 13 weeks of cells, the seeded days coloured by spend, today outlined.
    const cells = usage.locator('.heatmap__body .heatmap__cell');
    const past = usage.locator('.heatmap__body .heatmap__cell[data-day]');
    await expect(cells.count()).resolves.toBe(91);
    const today = new Date().toISOString().slice(0, 10);
    const days = await past.evaluateAll((els) => els.map((e) => e.getAttribute('data-day')));
    expect(days).toContain(today);
    expect(days).not.toContain(new Date(Date.now() + 86_400_000).toISOString().slice(0, 10));
    const colour = (day: string) =>
      usage.locator(`.heatmap__cell[data-day="${day}"]`).first().evaluate((e) => getComputedStyle(e).backgroundColor);
    const topDay = runs.find((r) => r.cost === '$2.5000')!.started.slice(0, 10);
    await expect(colour(topDay)).resolves.toBe('rgb(245, 158, 11)');
    const quiet = new Date(Date.now() - 20 * 86_400_000).toISOString().slice(0, 10);
    await expect(colour(quiet)).resolves.toBe('rgb(28, 27, 25)');
    await expect(
      usage.locator(`.heatmap__cell[data-day="${today}"]`).evaluate((e) => getComputedStyle(e).outlineStyle),
    ).resolves.toBe('solid');
    // Hovering a day with spend tells it, beside the cell.
    const topCell = usage.locator(`.heatmap__cell[data-day="${topDay}"]`).first();
    await topCell.hover();
    const tip = usage.locator('.heatmap__tip');
    await expect(tip.innerText()).resolves.toBe(`$2.50\n${topDay}`);
    const [cellBox, tipBox] = [await topCell.boundingBox(), await tip.boundingBox()];
    expect(tipBox!.x).toBeCloseTo(cellBox!.x + cellBox!.width + 4, 0);
    await page.mouse.move(1, 1);
    await tip.waitFor({ state: 'detached' });

    // Hovering the cost chart on the day of the sonnet run tells that day's figures.
    const cost = usage.locator('.usage-panel').filter({ hasText: 'COST EFFICIENCY' });
    const plot = cost.locator('.cost-chart__plot').first();
    const box = (await plot.boundingBox())!;
    // 30 days, the run's day second to last; right margin for the 10-letter label.
    const x = 48 + (28 / 29) * (box.width - 48 - (20 + 5.5 * 'sonnet-4-5'.length));
    await page.mouse.move(box.x + x, box.y + 60);
    const costTip = plot.locator('.cost-chart__tip');
    await expect(costTip.innerText()).resolves.toMatch(new RegExp(`^${topDay}\\s*sonnet-4-5\\s*\\$2\\.50$`));
    await page.mouse.move(1, 1);
    await costTip.waitFor({ state: 'detached' });

    // The cost table holds the daemon's totals per model.
    await cost.getByRole('button', { name: 'TABLE', exact: true }).click();
    await expect(cost.locator('tbody tr').allInnerTexts()).resolves.toEqual([
      expect.stringMatching(/^\s*opus-4-6\s+2\s+2\s+\$0\.173\s+156\s+\$0\.0867\s+\$0\.0011$/),
      expect.stringMatching(/^\s*sonnet-4-5\s+1\s+1\s+\$2\.50\s+50\s+\$2\.50\s+\$0\.0500$/),
    ]);
    await expect(cost.locator('canvas').count()).resolves.toBe(0);
    await cost.getByRole('button', { name: 'TABLE', exact: true }).click();
    await expect.poll(() => cost.locator('canvas').count(), soon).toBe(2);

    // The scheduler card tells the daemon's state.
    const status = await s.daemon.api<{ window_state: string; blocked_reason?: string; batch?: unknown }>('GET', '/api/status');
    const card = page.locator('.usage-scheduler');
    await expect(card.locator('.usage-scheduler__title').innerText()).resolves.toMatch(/^scheduler$/i);
    await expect(card.locator('.usage-scheduler__pair').first().innerText()).resolves.toMatch(
      new RegExp(`^State\\s*${status.window_state}$`, 'i'),
    );
    // As the daemon sent it; only its style is looked up in lower case.
    await expect(card.locator('.usage-scheduler__pair .badge').textContent()).resolves.toBe(status.window_state);
    if (status.blocked_reason)
      await expect(card.locator('.usage-scheduler__warning').first().innerText()).resolves.toBe(`blocked: ${status.blocked_reason}`);
    await expect(card.getByText('Slots', { exact: true }).count()).resolves.toBe(status.batch ? 1 : 0);
    await fullShot(page, 'usage-view');
  });

  test('the range buttons of the burn-rate and cost charts ask again and redraw', async () => {
    const { page } = await s.open(utc);
    await openUsage(page);
    const charts = [
      {
        title: 'BURN RATE',
        path: '/api/usage/history',
        param: 'hours',
        canvas: 0,
        // Each range shows other readings or the same on another axis
        // (3D and 7D differ by the readings of four days ago).
        ranges: [['6H', 6], ['3D', 72], ['7D', 168], ['24H', 24]],
      },
      { title: 'COST EFFICIENCY', path: '/api/usage/cost-efficiency', param: 'days', canvas: 2, ranges: [['7D', 7], ['90D', 90], ['30D', 30]] },
    ] as const;
    for (const chart of charts) {
      const panel = page.locator('.usage-panel').filter({ hasText: chart.title });
      const picture = async () => (await canvases(page))[chart.canvas].hash;
      let before = await picture();
      for (const [label, value] of chart.ranges) {
        const asked = page.waitForRequest((r) => new URL(r.url()).pathname === chart.path);
        const answered = page.waitForResponse((r) => new URL(r.url()).pathname === chart.path);
        await panel.getByRole('button', { name: label, exact: true }).click();
        expect(new URL((await asked).url()).searchParams.get(chart.param)).toBe(String(value));
        await answered;
        await expect(panel.locator('[aria-pressed="true"]').allTextContents()).resolves.toEqual([label]);
        await expect.poll(picture, soon).not.toBe(before);
        before = await picture();
        if (label === '7D' && chart.title === 'BURN RATE') {
          await panel.scrollIntoViewIfNeeded();
          await shot(page, 'usage-view-7d');
        }
      }
    }
  });

  test('at a pixel ratio of 2 every canvas has twice its CSS size in backing pixels', async () => {
    const { page } = await s.open({ ...utc, deviceScaleFactor: 2 });
    await openUsage(page);
    const wide = await canvases(page);
    for (const c of wide) {
      expect(c.painted).toBeGreaterThan(0);
      expect([c.w, c.h]).toEqual([Math.round(c.cssW * 2), Math.round(c.cssH * 2)]);
    }
    // A narrower window: every chart measured and drawn again at its new width.
    await page.setViewportSize({ width: 700, height: 800 });
    await expect.poll(async () => (await canvases(page)).every((c, i) => c.cssW < wide[i].cssW), soon).toBe(true);
    for (const c of await canvases(page)) {
      expect(c.painted).toBeGreaterThan(0);
      expect([c.w, c.h]).toEqual([Math.round(c.cssW * 2), Math.round(c.cssH * 2)]);
    }
  });
});

describe('config view', () => {
  type Config = Record<string, string | number | boolean>;
  const text = (v: string | number | boolean) => (typeof v === 'string' ? v : JSON.stringify(v));

  test('the fields follow GET /api/config; a changed number and boolean are saved as strings', async () => {
    const before = await s.daemon.api<Config>('GET', '/api/config');
    try {
      const { page } = await s.open();
      await openFrame(page, s.daemon);
      await tab(page, 'CONFIG').click();
      const panel = page.locator('.config-panel');
      await panel.locator('input').first().waitFor();
      const keys = Object.keys(before)
        .filter((k) => k !== 'onboarding_completed')
        .sort((a, b) => a.localeCompare(b));
      await expect(panel.locator('.config-panel__row label').allTextContents()).resolves.toEqual(keys);
      for (const key of keys) await expect(page.locator(`#config-${key}`).inputValue()).resolves.toBe(text(before[key]));
      for (const key of ['base_code_dir', 'port', 'usage_url'])
        await expect(page.locator(`#config-${key}`).getAttribute('readonly')).resolves.not.toBeNull();
      const save = panel.getByRole('button', { name: 'Save', exact: true });
      await expect(save.isDisabled()).resolves.toBe(true);
      await shot(page, 'config-view');

      // Typing the old value back is no change.
      const parallel = page.locator('#config-parallel_n');
      await parallel.fill('3');
      await expect(save.isEnabled()).resolves.toBe(true);
      await parallel.fill(text(before.parallel_n));
      await expect(save.isDisabled()).resolves.toBe(true);

      expect(before.agent_capture_auto_approve).toBe(false);
      await parallel.fill('3');
      await page.locator('#config-agent_capture_auto_approve').fill('true');
      const put = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/config' && r.method() === 'PUT');
      await save.click();
      expect((await put).postDataJSON()).toEqual({ agent_capture_auto_approve: 'true', parallel_n: '3' });
      await page.locator('.toast').filter({ hasText: 'Config saved' }).waitFor();
      await expect(save.isDisabled()).resolves.toBe(true);

      const after = await s.daemon.api<Config>('GET', '/api/config');
      expect(after).toEqual({ ...before, parallel_n: 3, agent_capture_auto_approve: true });
      // Every other field kept its value.
      for (const key of keys.filter((k) => k !== 'parallel_n' && k !== 'agent_capture_auto_approve'))
        await expect(page.locator(`#config-${key}`).inputValue()).resolves.toBe(text(before[key]));

      await page.reload();
      await tab(page, 'CONFIG').click();
      await expect.poll(() => page.locator('#config-parallel_n').inputValue(), soon).toBe('3');
      await expect(page.locator('#config-agent_capture_auto_approve').inputValue()).resolves.toBe('true');

      // A refused save says why and keeps what was typed; "Saving..." while it waits.
      let release: () => void = () => undefined;
      const held = new Promise<void>((r) => (release = r));
      await page.route('**/api/config', async (route) => {
        if (route.request().method() !== 'PUT') return route.fallback();
        await held;
        return route.fulfill({
          status: 500,
          contentType: 'application/json',
          body: JSON.stringify({ error: 'settings saved but reload failed: database is locked' }),
        });
      });
      await page.locator('#config-max_attempts').fill('7');
      await panel.getByRole('button', { name: 'Save', exact: true }).click();
      await expect(panel.getByRole('button', { name: 'Saving...', exact: true }).isDisabled()).resolves.toBe(true);
      release();
      const refused = page.locator('.toast--error').filter({ hasText: "Couldn't save config" });
      await expect(refused.locator('.toast__message').textContent()).resolves.toBe(
        'settings saved but reload failed: database is locked',
      );
      await expect(page.locator('#config-max_attempts').inputValue()).resolves.toBe('7');
      await expect(panel.getByRole('button', { name: 'Save', exact: true }).isEnabled()).resolves.toBe(true);
      await expect(s.daemon.api<Config>('GET', '/api/config')).resolves.toMatchObject({ max_attempts: before.max_attempts });
    } finally {
      await s.daemon.api('PUT', '/api/config', {
        parallel_n: String(before.parallel_n),
        agent_capture_auto_approve: String(before.agent_capture_auto_approve),
      });
    }
  });

  test('accounts: the inherited environment alone, then a discovered account taken into use and back', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await tab(page, 'CONFIG').click();
    const panel = page.locator('.accounts-panel');
    const rows = panel.locator('.accounts-panel__row');
    await rows.first().waitFor();
    // Nothing discovered: the environment the daemon started with, active, and nothing to switch to.
    // Text as written: labels and badges are set in capitals by style.
    await expect(rows.allTextContents()).resolves.toEqual(['inherited environmentactiveno credentials']);
    await expect(panel.getByRole('button', { name: 'Use' }).count()).resolves.toBe(0);

    const claudeDir = join(dirname(s.daemon.dataDir), 'home', '.claude');
    mkdirSync(claudeDir, { recursive: true });
    writeFileSync(join(claudeDir, '.credentials.json'), '{}');
    try {
      await page.reload();
      await tab(page, 'CONFIG').click();
      await expect.poll(() => rows.count(), soon).toBe(2);
      await expect(rows.nth(1).textContent()).resolves.toMatch(/^default \(~\/\.claude\)\S*credentials fileUse$/);
      await panel.scrollIntoViewIfNeeded();
      await shot(page, 'config-accounts');

      // Held for a moment, so the switch shows on the button.
      let release: () => void = () => undefined;
      const held = new Promise<void>((r) => (release = r));
      await page.route('**/api/accounts/select', async (route) => {
        await held;
        return route.fallback();
      });
      const select = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/accounts/select');
      await rows.nth(1).getByRole('button', { name: 'Use', exact: true }).click();
      expect((await select).postDataJSON()).toEqual({ config_dir: claudeDir });
      await expect(rows.nth(1).getByRole('button', { name: 'Switching...', exact: true }).isDisabled()).resolves.toBe(true);
      release();
      await expect.poll(() => rows.nth(1).textContent(), soon).toMatch(/^default \(~\/\.claude\)active/);
      await expect(rows.nth(0).getByRole('button', { name: 'Use', exact: true }).isVisible()).resolves.toBe(true);
      const listed = await s.daemon.api<{ active_config_dir: string }>('GET', '/api/accounts');
      expect(listed.active_config_dir).toBe(claudeDir);

      // Back to the inherited environment: an empty folder.
      const back = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/accounts/select');
      await rows.nth(0).getByRole('button', { name: 'Use', exact: true }).click();
      expect((await back).postDataJSON()).toEqual({ config_dir: '' });
      await expect.poll(() => rows.allTextContents(), soon).toEqual([
        'inherited environmentactiveno credentials',
        expect.stringMatching(/^default \(~\/\.claude\)\S*credentials fileUse$/),
      ]);
    } finally {
      await s.daemon.api('POST', '/api/accounts/select', { config_dir: '' });
    }
    await expect(s.daemon.api<{ active_config_dir: string }>('GET', '/api/accounts')).resolves.toMatchObject({ active_config_dir: '' });
  });
});

describe('keyboard help', () => {
  test('? on another tab lists every key by group; a click outside closes it', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await tab(page, 'CONFIG').click();
    await page.locator('.config-panel input').first().waitFor();
    await page.mouse.click(5, 5);
    await page.keyboard.press('?');
    const help = page.locator('.shortcut-help__panel');
    // Command on a Mac, Control everywhere else.
    const submitCap = (await page.evaluate(() => /mac/i.test(navigator.platform))) ? '⌘ Enter' : 'Ctrl+Enter';
    await help.waitFor();
    const groups = await help.locator('.shortcut-help__group').evaluateAll((els) =>
      els.map((g) => [
        g.querySelector('.shortcut-help__group-title')?.textContent,
        ...[...g.querySelectorAll('.shortcut-help__row')].map(
          (r) => `${r.querySelector('kbd')?.textContent} ${r.querySelector('.shortcut-help__desc')?.textContent}`,
        ),
      ]),
    );
    expect(groups).toEqual([
      ['NAVIGATION', 'j / ↓ Next task', 'k / ↑ Previous task', 'Enter Open task', 'Esc Go back / close', '1-4 Switch tabs'],
      ['ACTIONS', 'n New task', `${submitCap} Submit form`, 'r Run now (in detail)'],
      ['FILTERS', 'a Active', 'c Completed', 'f Failed'],
      ['STATUS (IN DETAIL)', 'q Queue', 'd Done', 'x Dismiss', 'b Backlog'],
    ]);
    await shot(page, 'shortcut-help');
    await page.mouse.click(5, 400);
    await help.waitFor({ state: 'detached' });
    await expect(page.locator('[data-tour="config-panel"]').count()).resolves.toBe(1);
  });
});
