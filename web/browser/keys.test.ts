// The frame's keys on the real page: j/k/Enter walk exactly the rows the list
// shows (an awaiting_human task among them), keys stay out of text fields,
// digits switch tabs, ? toggles the help; and the BurnBar at 100 %.

import { beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { shot } from './support/browser';
import { createTask, hasSqlite3, setStatus, type SeededTask } from './support/daemon';
import { normColour, openFrame, pressTimes, rgb, rowTitles, shownTab, soon, taskRow } from './support/page';
import { browserSuite } from './support/suite';

const s = browserSuite();
// Seeds what the API cannot make; the tests that need it are skipped without it.
const sqlite = hasSqlite3();

const titles = ['alpha queued', 'bravo backlog', 'charlie waits for you', 'delta done', 'echo paused'];
const seeded: Record<string, SeededTask> = {};

beforeAll(async () => {
  for (const title of titles) seeded[title] = await createTask(s.daemon, title);
  await setStatus(s.daemon, seeded['bravo backlog'].id, 'backlog');
  await setStatus(s.daemon, seeded['delta done'].id, 'done');
  await setStatus(s.daemon, seeded['echo paused'].id, 'paused');
  // The API cannot put a task in awaiting_human (only a human request does).
  if (sqlite) s.daemon.sql(`UPDATE tasks SET status = 'awaiting_human' WHERE id = ${seeded['charlie waits for you'].id}`);
});

// The one row whose look differs from the rest is the focused one (-1: none
// stands out). Needs three rows or more.
async function focusedRow(page: Page): Promise<number> {
  return page.evaluate(() => {
    const rows = [...document.querySelectorAll('[data-tour="task-list"] > *')];
    const look = rows.map((r) => {
      const cs = getComputedStyle(r);
      return [cs.outlineStyle, cs.outlineColor, cs.outlineWidth, cs.boxShadow, cs.borderColor, cs.backgroundColor].join('|');
    });
    const odd = look.map((l, i) => (look.filter((m) => m === l).length === 1 ? i : -1)).filter((i) => i >= 0);
    return odd.length === 1 ? odd[0] : -1;
  });
}

async function expectTaskPage(page: Page, title: string): Promise<void> {
  await page.locator('[data-tour="task-list"]').waitFor({ state: 'detached' });
  await page.getByText(title, { exact: true }).waitFor();
}

describe('frame keys', () => {
  test.skipIf(!sqlite)('j, k and Enter walk the rows of the active filter, the awaiting_human task among them', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, 'alpha queued').waitFor();
    const active = ['alpha queued', 'charlie waits for you', 'echo paused'];
    await expect(rowTitles(page, titles)).resolves.toEqual(active);
    await expect(focusedRow(page)).resolves.toBe(-1);

    await pressTimes(page, 'j', 2);
    await expect.poll(() => focusedRow(page), soon).toBe(1);
    await shot(page, 'frame-row-focused');
    await page.keyboard.press('Enter');
    await expectTaskPage(page, 'charlie waits for you');
    await page.keyboard.press('Escape');
    await taskRow(page, 'alpha queued').waitFor();

    // Not past the last row, not before the first.
    await pressTimes(page, 'j', 6);
    await expect.poll(() => focusedRow(page), soon).toBe(2);
    await pressTimes(page, 'ArrowUp', 5);
    await expect.poll(() => focusedRow(page), soon).toBe(0);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await expectTaskPage(page, 'charlie waits for you');
  });

  test('a, c and f set the filter and the keys walk its rows', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, 'alpha queued').waitFor();
    await page.keyboard.press('f');
    await page.getByText('No failed tasks', { exact: true }).waitFor();
    await expect(page.getByRole('button', { name: 'Failed', exact: true }).getAttribute('aria-pressed')).resolves.toBe('true');
    await page.keyboard.press('c');
    await expect.poll(() => rowTitles(page, titles), soon).toEqual(['delta done']);
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await expectTaskPage(page, 'delta done');
    await page.keyboard.press('Escape');
    await page.keyboard.press('a');
    await expect.poll(() => rowTitles(page, titles), soon).toEqual(['alpha queued', 'charlie waits for you', 'echo paused']);
  });

  test('keys typed into a text field stay there, but Control+Enter submits', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, 'alpha queued').waitFor();
    // The TASKS tab has no field of its own until the task form arrives.
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.setAttribute('aria-label', 'scratch field');
      document.body.append(input);
      const area = document.createElement('div');
      area.contentEditable = 'true';
      area.setAttribute('aria-label', 'scratch editor');
      document.body.append(area);
    });
    for (const name of ['scratch field', 'scratch editor']) {
      const field = page.getByLabel(name);
      await field.focus();
      await page.keyboard.type('2?jnc');
      await page.keyboard.press('Enter');
      expect(await shownTab(page)).toBe('tasks');
      await expect(page.getByText('Keyboard Shortcuts').count()).resolves.toBe(0);
      await expect(page.getByRole('button', { name: 'Active', exact: true }).getAttribute('aria-pressed')).resolves.toBe('true');
      await expect(focusedRow(page)).resolves.toBe(-1);
    }
    await expect(page.getByLabel('scratch field').inputValue()).resolves.toBe('2?jnc');

    // Control+Enter still reaches the form's submit button from inside a field.
    await page.evaluate(() => {
      const w = window as unknown as { __submitted: number };
      w.__submitted = 0;
      const button = document.createElement('button');
      button.setAttribute('data-keyboard-submit', '');
      button.textContent = 'scratch submit';
      button.addEventListener('click', () => (w.__submitted += 1));
      document.body.append(button);
    });
    await page.getByLabel('scratch field').focus();
    await page.keyboard.press('Control+Enter');
    await expect(page.evaluate(() => (window as unknown as { __submitted: number }).__submitted)).resolves.toBe(1);
  });

  test("Enter on a focused button is that button's, not the outlined row's", async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, 'alpha queued').waitFor();
    await page.keyboard.press('j');
    await expect.poll(() => focusedRow(page), soon).toBe(0);

    // j is no key of a button: it still moves the outline.
    await taskRow(page, 'echo paused').getByRole('button', { name: 'Edit', exact: true }).focus();
    await page.keyboard.press('j');
    await expect.poll(() => focusedRow(page), soon).toBe(1);
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: `Edit ${seeded['echo paused'].display_id}` });
    await dialog.waitFor();
    await expect(page.locator('[data-tour="task-list"]').count()).resolves.toBe(1);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Completed', exact: true }).focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => rowTitles(page, titles), soon).toEqual(['delta done']);
  });

  test('1 to 4 switch tabs; on RUNS the list keys do nothing', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, 'alpha queued').waitFor();
    const tabs = [
      ['2', 'runs'],
      ['3', 'usage'],
      ['4', 'config'],
      ['1', 'tasks'],
    ] as const;
    for (const [key, tab] of tabs) {
      await page.keyboard.press(key);
      await expect.poll(() => shownTab(page), soon).toBe(tab);
      // Let the tab's own chunk and first answers arrive before the picture.
      await page.waitForTimeout(400);
      await shot(page, `tab-${tab}`);
    }
    await page.keyboard.press('2');
    await expect.poll(() => shownTab(page), soon).toBe('runs');
    for (const key of ['j', 'k', 'Enter', 'c', 'f']) await page.keyboard.press(key);
    expect(await shownTab(page)).toBe('runs');
    await page.keyboard.press('1');
    await expect.poll(() => shownTab(page), soon).toBe('tasks');
    // The filter key pressed on RUNS did not stick.
    await expect(page.getByRole('button', { name: 'Active', exact: true }).getAttribute('aria-pressed')).resolves.toBe('true');
    await expect(focusedRow(page)).resolves.toBe(-1);
  });

  test('? shows and hides the keyboard help, Escape closes it too', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await page.keyboard.press('?');
    const help = page.getByText('Keyboard Shortcuts', { exact: true });
    await help.waitFor();
    for (const text of ['NAVIGATION', 'ACTIONS', 'FILTERS', 'STATUS (IN DETAIL)', 'Run now (in detail)', 'Go back / close'])
      await expect(page.getByText(text, { exact: true }).isVisible()).resolves.toBe(true);
    await shot(page, 'help-overlay');
    await page.keyboard.press('?');
    await help.waitFor({ state: 'hidden' });
    await page.keyboard.press('?');
    await help.waitFor();
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'hidden' });
  });

  // Last in the file: the usage reading it stores stays for the daemon's life.
  test.skipIf(!sqlite)('at 100 % the BurnBar turns red and the weekly reset shows', async () => {
    {
      const { page } = await s.open();
      await openFrame(page, s.daemon);
      await expect(page.getByText(/RESETS IN/).count()).resolves.toBe(0);
      await expect(page.getByText(/weekly resets at/).count()).resolves.toBe(0);
    }
    const inHours = (h: number) => new Date(Date.now() + h * 3_600_000).toISOString().replace(/\.\d+Z$/, 'Z');
    s.daemon.sql(
      `INSERT INTO usage_snapshots (five_hour_util, five_hour_resets_at, seven_day_util, seven_day_resets_at)
       VALUES (100, '${inHours(2)}', 41.6, '${inHours(53)}')`,
    );
    const { page } = await s.open();
    const usage = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/usage');
    await openFrame(page, s.daemon);
    await usage;
    const burn = page.locator('[data-tour="burn-bar"]');
    await expect.poll(() => burn.textContent(), soon).toMatch(/^\s*100\s*%/);
    const danger = rgb('#ef4444');
    // Colours change over a transition; wait for the end state.
    await expect
      .poll(() => page.getByText('quorlane', { exact: true }).evaluate((el) => getComputedStyle(el).color), soon)
      .toBe(danger);
    await expect
      .poll(async () => normColour(await burn.evaluate((el) => getComputedStyle(el).backgroundColor)), soon)
      .toBe('239, 68, 68, 0.30');
    await expect
      .poll(() => burn.getByText('100%', { exact: true }).evaluate((el) => getComputedStyle(el).color), soon)
      .toBe(danger);
    await expect(burn.textContent()).resolves.toMatch(/1h 59m \d+s/);
    await expect(burn.textContent()).resolves.toMatch(/\(weekly resets at \w{3} \d{1,2}(:\d\d)?(am|pm) · 2d [45]h\)/);
    await expect(page.getByText(/^RESETS IN 2d [45]h$/).isVisible()).resolves.toBe(true);
    await expect(page.getByText('42%', { exact: true }).isVisible()).resolves.toBe(true);
    await page.waitForTimeout(1100);
    await shot(page, 'frame-burn-maxed');
  });
});
