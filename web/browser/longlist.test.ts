// A queue far longer than the window: the list draws the rows near the
// viewport, and the outline, j/k, drag to reorder, the filters, find-in-page and
// focus going back to a row all behave as in a short list, also for rows the
// list had not drawn.

import { beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { createTask, type SeededTask } from './support/daemon';
import { openFrame, pressTimes, soon } from './support/page';
import { browserSuite } from './support/suite';

const s = browserSuite();
const COUNT = 300;
const title = (i: number) => `long row ${String(i + 1).padStart(3, '0')}`;
let seeded: SeededTask[] = [];

beforeAll(async () => {
  // One at a time, so the queue order is the order made.
  for (let i = 0; i < COUNT; i++) seeded.push(await createTask(s.daemon, title(i)));
}, 120_000);

const queueIds = async () =>
  (await s.daemon.api<{ id: number; status: string }[]>('GET', '/api/tasks')).filter((t) => t.status === 'queued').map((t) => t.id);

// Where the row of a task stands: not drawn, drawn off screen, or in view.
function placeOf(page: Page, id: number): Promise<string> {
  return page.evaluate((id) => {
    const row = document.querySelector(`[data-tour="task-list"] [data-task-id="${id}"]`);
    if (!row) return 'not drawn';
    const r = row.getBoundingClientRect();
    return r.top > -1 && r.bottom < innerHeight + 1 ? 'in view' : 'off screen';
  }, id);
}

const outlined = (page: Page) =>
  page.evaluate(() => Number(document.querySelector('.taskrow--focused')?.getAttribute('data-task-id') ?? -1));

const focusedTask = (page: Page) =>
  page.evaluate(() => Number(document.activeElement?.closest('[data-task-id]')?.getAttribute('data-task-id') ?? -1));

const scrollToEnd = (page: Page) => page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));

async function openList(page: Page): Promise<void> {
  await openFrame(page, s.daemon);
  await page.locator(`[data-task-id="${seeded[0].id}"]`).waitFor();
  // The list draws its first screen, not the whole queue: what follows crosses its edge.
  await expect(placeOf(page, seeded[COUNT - 1].id)).resolves.toBe('not drawn');
}

describe('a list longer than the window', () => {
  test('j and k walk past the drawn rows, and bring back an outlined row scrolled far away', async () => {
    const { page } = await s.open();
    await openList(page);
    await pressTimes(page, 'j', 40);
    await expect.poll(() => outlined(page), soon).toBe(seeded[39].id);
    await expect.poll(() => placeOf(page, seeded[39].id), soon).toBe('in view');
    await pressTimes(page, 'k', 5);
    await expect.poll(() => placeOf(page, seeded[34].id), soon).toBe('in view');
    await expect(outlined(page)).resolves.toBe(seeded[34].id);

    // Scrolled to the end, the outlined row is no longer near the viewport; the
    // next key outlines the row after it, and that row comes back into view.
    await scrollToEnd(page);
    await expect.poll(() => placeOf(page, seeded[COUNT - 1].id), soon).toBe('in view');
    await page.keyboard.press('j');
    await expect.poll(() => placeOf(page, seeded[35].id), soon).toBe('in view');
    await expect(outlined(page)).resolves.toBe(seeded[35].id);
    await page.keyboard.press('Enter');
    await page.getByText(title(35), { exact: true }).waitFor();
  });

  test('the filters show their own rows from the top, and find-in-page finds the rows in view', async () => {
    const { page } = await s.open();
    await openList(page);
    // Newest first under "All", equal times in the daemon's order.
    const all = (await s.daemon.api<{ id: number; created_at: string }[]>('GET', '/api/tasks'))
      .map((t, i) => ({ id: t.id, ms: Date.parse(t.created_at), i }))
      .sort((a, b) => b.ms - a.ms || a.i - b.i)
      .map((t) => t.id);
    await scrollToEnd(page);
    await page.locator('.task-filters__filter', { hasText: 'All' }).click();
    await scrollToEnd(page);
    await expect.poll(() => placeOf(page, all[all.length - 1]), soon).toBe('in view');
    await page.evaluate(() => window.scrollTo(0, 0));
    await expect.poll(() => placeOf(page, all[0]), soon).toBe('in view');
    await page.locator('.task-filters__filter', { hasText: 'Active' }).click();
    await expect.poll(() => placeOf(page, seeded[0].id), soon).toBe('in view');

    // The middle of the list, scrolled to: its rows are on the page to be found.
    const mid = await page.evaluate(() => {
      window.scrollTo(0, document.documentElement.scrollHeight / 2);
      return new Promise<string>((r) =>
        requestAnimationFrame(() =>
          setTimeout(() => {
            const row = document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('.taskrow');
            r(row?.querySelector('.taskrow__title')?.textContent ?? '');
          }, 0),
        ),
      );
    });
    expect(mid).toMatch(/^long row \d{3}$/);
    expect(Number(mid.slice(-3))).toBeGreaterThan(50);
    await expect(page.evaluate((t) => (window as unknown as { find: (s: string) => boolean }).find(t), mid)).resolves.toBe(true);
  });

  test('a row dragged, then the list scrolled far under it, still lands where it was dropped', async () => {
    const { page } = await s.open();
    await openList(page);
    const before = await queueIds();
    const dragged = before[2];
    const handle = page.locator(`[data-task-id="${dragged}"] .taskrow__handle`);
    await handle.hover();
    await page.mouse.down();
    await page.mouse.move(400, 300, { steps: 4 });
    // Far down the list: the row being dragged is long out of the window.
    const target = before[200];
    await page.evaluate((share) => {
      const list = document.querySelector('[data-tour="task-list"]')!.getBoundingClientRect();
      window.scrollTo(0, list.top + scrollY + share * list.height - innerHeight / 2);
    }, 200 / COUNT);
    await page.evaluate((id) => document.querySelector(`[data-task-id="${id}"]`)?.scrollIntoView({ block: 'center' }), target);
    await expect.poll(() => placeOf(page, target), soon).toBe('in view');
    const box = (await page.locator(`[data-task-id="${target}"]`).boundingBox())!;
    const reorder = page.waitForRequest((r) => r.url().endsWith('/api/tasks/reorder'));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + 5, { steps: 4 });
    await page.mouse.move(box.x + box.width / 2, box.y + box.height - 4, { steps: 6 });
    await page.mouse.up();

    const sent = (await reorder).postDataJSON().ordered_ids as number[];
    const expected = before.filter((id) => id !== dragged);
    expected.splice(expected.indexOf(target) + 1, 0, dragged);
    expect(sent).toEqual(expected);
    await expect.poll(queueIds, soon).toEqual(expected);
    // Put back for the other tests.
    await s.daemon.api('POST', '/api/tasks/reorder', { ordered_ids: before });
  });

  test('focus kept by a row scrolled away, and handed back to a row the list no longer draws', async () => {
    const { page } = await s.open();
    await openList(page);
    const row = seeded[3];
    // A row holding focus stays drawn while the page scrolls away from it.
    const edit = page.locator(`[data-task-id="${row.id}"]`).getByRole('button', { name: 'Edit', exact: true });
    await edit.focus();
    await scrollToEnd(page);
    await expect.poll(() => placeOf(page, seeded[COUNT - 1].id), soon).toBe('in view');
    await expect(focusedTask(page)).resolves.toBe(row.id);

    // The dialog takes focus; the row, out of the window, is no longer drawn;
    // closing the dialog draws it again and gives it focus, in view.
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: `Edit ${row.display_id}` });
    await dialog.waitFor();
    await expect.poll(() => placeOf(page, row.id), soon).toBe('not drawn');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => focusedTask(page), soon).toBe(row.id);
    await expect.poll(() => placeOf(page, row.id), soon).toBe('in view');
  });
});
