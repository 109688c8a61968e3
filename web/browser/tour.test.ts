// The first-run tour against a fresh database: it opens by itself once, walks
// its ten steps with their tabs and outlines, keeps the frame's keys away,
// records its end in the daemon, and places its card on short windows.

import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { eventually } from '../src/test/eventually';
import { shot } from './support/browser';
import { createTask, hasSqlite3 } from './support/daemon';
import { openFrame, shownTab, soon, type TabName } from './support/page';
import { forceStatus, minutesAgo, seedPR, seedRequest } from './support/seed';
import { browserSuite } from './support/suite';

const s = browserSuite({ tour: true });
const sqlite = hasSqlite3();

// Step titles, the tab each step shows (null: keeps the current one) and the
// anchor it outlines.
const steps: { title: string; tab: TabName | null; anchor: string | null }[] = [
  { title: 'Welcome to quorlane', tab: 'tasks', anchor: null },
  { title: 'The burn bar', tab: null, anchor: 'burn-bar' },
  { title: 'Four tabs', tab: null, anchor: 'tabs' },
  { title: 'Write a task', tab: 'tasks', anchor: 'add-task' },
  { title: 'Order the queue', tab: 'tasks', anchor: 'task-list' },
  { title: 'Watch the agents', tab: 'runs', anchor: 'runs-panel' },
  { title: 'Review the output', tab: 'tasks', anchor: 'task-list' },
  { title: 'Know your burn', tab: 'usage', anchor: 'usage-panel' },
  { title: 'Tune it, then let it run', tab: 'config', anchor: 'config-panel' },
  { title: "You're set", tab: 'tasks', anchor: null },
];

function card(page: Page) {
  return page.getByRole('dialog', { name: 'Onboarding tutorial' });
}

function goToStep(page: Page, n: number) {
  return card(page).getByRole('button', { name: `Go to step ${n}: ${steps[n - 1].title}` }).click();
}

async function onboardingCompleted(): Promise<unknown> {
  return (await s.daemon.api<Record<string, unknown>>('GET', '/api/config')).onboarding_completed;
}

interface Placement {
  card: { top: number; bottom: number; left: number; width: number; height: number };
  anchor: { top: number; bottom: number; left: number } | null;
  windowHeight: number;
  windowWidth: number;
}

async function measure(page: Page, anchor: string): Promise<Placement> {
  return page.evaluate(async (name) => {
    const card = document.querySelector('[role="dialog"][aria-label="Onboarding tutorial"]')!;
    // The outline glides to a new anchor; measure once it has arrived.
    const outline = document.querySelector('.tour__outline');
    if (outline) await Promise.all(outline.getAnimations().map((a) => a.finished));
    const c = card.getBoundingClientRect();
    const a = document.querySelector(`[data-tour="${name}"]`)?.getBoundingClientRect();
    return {
      card: { top: c.top, bottom: c.bottom, left: c.left, width: c.width, height: c.height },
      anchor: a ? { top: a.top, bottom: a.bottom, left: a.left } : null,
      windowHeight: window.innerHeight,
      windowWidth: window.innerWidth,
    };
  }, anchor);
}

// Where the card must sit for an outlined element: below it when there is
// room, else above it, else pinned 12 px from the bottom.
function expectedTop(p: Placement): { top: number; where: 'below' | 'above' | 'pinned' } {
  const a = p.anchor!;
  const h = p.card.height;
  const below = a.bottom + 6;
  const above = a.top - 6;
  const need = h + 14 + 12;
  if (p.windowHeight - below >= need) return { top: below + 14, where: 'below' };
  if (above >= need) return { top: above - 14 - h, where: 'above' };
  return { top: Math.max(12, p.windowHeight - h - 12), where: 'pinned' };
}

function expectPlaced(p: Placement): 'below' | 'above' | 'pinned' {
  const want = expectedTop(p);
  expect(Math.abs(p.card.top - want.top), `card top ${p.card.top}, wanted ${want.top} (${want.where})`).toBeLessThan(1.5);
  const maxLeft = Math.max(12, p.windowWidth - 380 - 12);
  expect(Math.abs(p.card.left - Math.min(Math.max(p.anchor!.left, 12), maxLeft))).toBeLessThan(1.5);
  return want.where;
}

// The card's placement once it sits where it belongs for the outlined anchor:
// the tour finds the anchor a frame or more after the step changes, measures
// its own height after that, and the outline moves for 200 ms.
async function placed(page: Page, anchor: string): Promise<{ p: Placement; where: 'below' | 'above' | 'pinned' }> {
  return eventually(async () => {
    const p = await measure(page, anchor);
    return { p, where: expectPlaced(p) };
  }, `the tour card placed for ${anchor}`);
}

describe('onboarding tour', () => {
  test('a fresh database opens the tour; keys stay with it; Skip records the end for good', async () => {
    expect(await onboardingCompleted()).toBe(false);
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await card(page).waitFor();
    await expect(card(page).textContent()).resolves.toContain('Tutorial · 01 / 10');
    expect(await shownTab(page)).toBe('tasks');

    // n and the digits belong to the frame, which is off while the tour shows.
    for (const key of ['n', '2', '3', '4', '?', 'j']) await page.keyboard.press(key);
    await expect(card(page).textContent()).resolves.toContain('Tutorial · 01 / 10');
    expect(await shownTab(page)).toBe('tasks');
    await expect(page.getByText('Keyboard Shortcuts').count()).resolves.toBe(0);

    for (let i = 0; i < steps.length; i++) {
      const step = steps[i];
      const count = `Tutorial · ${String(i + 1).padStart(2, '0')} / 10`;
      await expect.poll(() => card(page).textContent(), soon).toContain(count);
      await expect(card(page).textContent()).resolves.toContain(step.title);
      // Steps 2 and 3 keep the tab of step 1.
      await expect.poll(() => shownTab(page), soon).toBe(step.tab ?? 'tasks');
      if (step.anchor) {
        await page.locator(`[data-tour="${step.anchor}"]`).waitFor();
        await placed(page, step.anchor);
      }
      await shot(page, `tour-${String(i + 1).padStart(2, '0')}`);
      const last = i === steps.length - 1;
      await expect(card(page).getByRole('button', { name: 'Skip', exact: true }).count()).resolves.toBe(last ? 0 : 1);
      await expect(card(page).getByRole('button', { name: 'Back', exact: true }).count()).resolves.toBe(i === 0 ? 0 : 1);
      if (!last) await card(page).getByRole('button', { name: 'Next', exact: true }).click();
    }
    await expect(card(page).getByRole('button', { name: 'Done', exact: true }).isVisible()).resolves.toBe(true);

    // Steps 2 and 3 keep whatever tab is current, here USAGE of step 8.
    const goTo = (n: number) => card(page).getByRole('button', { name: `Go to step ${n}: ${steps[n - 1].title}` }).click();
    await goTo(8);
    await expect.poll(() => shownTab(page), soon).toBe('usage');
    for (const n of [2, 3]) {
      await goTo(n);
      await expect.poll(() => card(page).textContent(), soon).toContain(steps[n - 1].title);
      expect(await shownTab(page)).toBe('usage');
    }

    await goTo(1);
    await expect.poll(() => card(page).textContent(), soon).toContain('Tutorial · 01 / 10');
    expect(await onboardingCompleted()).toBe(false);
    await card(page).getByRole('button', { name: 'Skip', exact: true }).click();
    await card(page).waitFor({ state: 'detached' });
    await expect.poll(onboardingCompleted, soon).toBe(true);

    // Loaded again, the page decides on the first record it reads. Once the
    // CONFIG tab shows that record, the decision is made: a tour that had
    // opened would hold every key, so 2 opening RUNS shows it stayed shut.
    await openFrame(page, s.daemon);
    await page.keyboard.press('4');
    await expect.poll(() => page.locator('#config-parallel_n').inputValue(), soon).not.toBe('');
    await page.keyboard.press('2');
    await page.locator('[data-tour="runs-panel"]').waitFor();
    await expect(card(page).count()).resolves.toBe(0);
  });

  test('on short windows the card sits above the outline, or 12 px from the bottom', async () => {
    await s.daemon.api('PUT', '/api/config', { onboarding_completed: 'false' });
    const { page } = await s.open({ viewport: { width: 1000, height: 300 } });
    await openFrame(page, s.daemon);
    await card(page).waitFor();

    // Room neither below nor above the burn bar.
    await card(page).getByRole('button', { name: 'Go to step 2: The burn bar' }).click();
    await expect.poll(() => card(page).textContent(), soon).toContain('Tutorial · 02 / 10');
    let { p, where } = await placed(page, 'burn-bar');
    expect(where).toBe('pinned');
    expect(Math.abs(p.card.bottom - (p.windowHeight - 12))).toBeLessThan(1.5);
    await shot(page, 'tour-short-pinned');

    // Content above the tab strip pushes it low on a window of 700 px: the card
    // goes above it. The tour measures again on resize.
    await page.getByRole('banner').evaluate((el) => ((el as HTMLElement).style.paddingTop = '440px'));
    await page.setViewportSize({ width: 1000, height: 700 });
    await card(page).getByRole('button', { name: 'Go to step 3: Four tabs' }).click();
    await expect.poll(() => card(page).textContent(), soon).toContain('Tutorial · 03 / 10');
    ({ p, where } = await placed(page, 'tabs'));
    expect(where).toBe('above');
    expect(p.card.bottom).toBeLessThanOrEqual(p.anchor!.top - 6);
    await shot(page, 'tour-short-above');

    // A click outside the card, here on the outlined strip, ends the tour.
    await page.getByRole('button', { name: 'USAGE', exact: true }).click();
    await card(page).waitFor({ state: 'detached' });
    await expect.poll(onboardingCompleted, soon).toBe(true);
  });
  // Needs You and the review queue sit above the filter bar and the list: on
  // a window of 600 px they push both below it.
  test.skipIf(!sqlite)('every step outlines its anchor in view, with the card inside the window', async () => {
    for (let i = 0; i < 3; i++) {
      const waiting = await createTask(s.daemon, `waiting ${i}`);
      forceStatus(s.daemon, waiting.id, 'awaiting_human');
      seedRequest(s.daemon, { task_id: waiting.id, kind: 'question', title: `Question ${i}?`, created_at: minutesAgo(5 + i) });
      const review = await createTask(s.daemon, `in review ${i}`);
      forceStatus(s.daemon, review.id, 'pr_created');
      seedPR(s.daemon, { task_id: review.id, pr_url: `https://github.com/o/r/pull/${i + 1}`, pr_state: 'OPEN', branch: `ql/r${i}` });
    }
    for (let i = 0; i < 12; i++) await createTask(s.daemon, `queued ${i}`);
    await s.daemon.api('PUT', '/api/config', { onboarding_completed: 'false' });
    const { page } = await s.open({ viewport: { width: 1000, height: 600 } });
    await openFrame(page, s.daemon);
    await card(page).waitFor();
    await page.getByRole('region', { name: 'Review Queue' }).waitFor();
    const bar = await page.locator('[data-tour="add-task"]').boundingBox();
    expect(bar!.y, 'the filter bar starts below the window').toBeGreaterThan(600);

    for (const [i, step] of steps.entries()) {
      if (!step.anchor) continue;
      await goToStep(page, i + 1);
      await expect.poll(() => card(page).textContent(), soon).toContain(step.title);
      await page.locator(`[data-tour="${step.anchor}"]`).waitFor();
      const { p } = await placed(page, step.anchor);
      const inside = `${step.title}: card ${JSON.stringify(p.card)} in a window of ${p.windowHeight}`;
      expect(p.card.top, inside).toBeGreaterThanOrEqual(12 - 0.5);
      expect(p.card.bottom, inside).toBeLessThanOrEqual(p.windowHeight - 12 + 0.5);
      // The anchor shows whole, or over half the window from its top edge down.
      const a = p.anchor!;
      const shown = Math.min(a.bottom, p.windowHeight) - Math.max(a.top, 0);
      expect(a.top, `${step.title}: anchor top`).toBeGreaterThanOrEqual(0);
      expect(shown, `${step.title}: anchor ${JSON.stringify(a)} shown`).toBeGreaterThanOrEqual(
        Math.min(a.bottom - a.top, p.windowHeight / 2) - 0.5,
      );
      await shot(page, `tour-pushed-${String(i + 1).padStart(2, '0')}`);
    }
    await card(page).getByRole('button', { name: 'Close tutorial' }).click();
    await card(page).waitFor({ state: 'detached' });
    for (const t of await s.daemon.api<{ id: number }[]>('GET', '/api/tasks')) await s.daemon.api('DELETE', `/api/tasks/${t.id}`);
  });

  test('a replay from CONFIG keeps what was typed there, through its steps and after it', async () => {
    await s.daemon.api('PUT', '/api/config', { onboarding_completed: 'true' });
    const before = await s.daemon.api<Record<string, unknown>>('GET', '/api/config');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await page.getByRole('button', { name: 'CONFIG', exact: true }).click();
    const attempts = page.locator('#config-max_attempts');
    const retention = page.locator('#config-capture_retention_days');
    await expect.poll(() => attempts.inputValue(), soon).toBe(String(before.max_attempts));
    await attempts.fill('7');
    await retention.fill('21');
    await page.getByRole('button', { name: 'Replay tutorial', exact: true }).click();
    await card(page).waitFor();
    await expect.poll(() => shownTab(page), soon).toBe('tasks');

    // Step 9 shows the tab again, with the typed texts.
    await goToStep(page, 9);
    await expect.poll(() => shownTab(page), soon).toBe('config');
    await expect.poll(() => attempts.inputValue(), soon).toBe('7');
    await goToStep(page, 10);
    await expect.poll(() => shownTab(page), soon).toBe('tasks');
    await card(page).getByRole('button', { name: 'Done', exact: true }).click();
    await card(page).waitFor({ state: 'detached' });

    // Back on CONFIG: still typed, still unsaved, and Save sends them.
    await expect.poll(() => shownTab(page), soon).toBe('config');
    await expect.poll(() => attempts.inputValue(), soon).toBe('7');
    await expect(retention.inputValue()).resolves.toBe('21');
    const now = await s.daemon.api<Record<string, unknown>>('GET', '/api/config');
    expect([now.max_attempts, now.capture_retention_days]).toEqual([before.max_attempts, before.capture_retention_days]);
    const save = page.getByRole('button', { name: 'Save', exact: true });
    await expect(save.isEnabled()).resolves.toBe(true);
    const saved = page.waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/config');
    await save.click();
    expect((await saved).postDataJSON()).toEqual({ capture_retention_days: '21', max_attempts: '7' });
    await page.getByRole('status').filter({ hasText: 'Config saved' }).waitFor();
    await s.daemon.api('PUT', '/api/config', {
      max_attempts: String(before.max_attempts),
      capture_retention_days: String(before.capture_retention_days),
    });
  });
});
