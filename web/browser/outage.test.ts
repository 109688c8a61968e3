// The page and a daemon that goes away: views whose code cannot be fetched
// say so in their place and load once the daemon is back, and a stream that
// opens again after a failure reads again what the page shows.

import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { shot } from './support/browser';
import { createTask } from './support/daemon';
import { openFrame, soon, taskRow } from './support/page';
import { browserSuite } from './support/suite';

const s = browserSuite();

const failedNote = 'This view could not be loaded. It loads again once the daemon answers.';

function tab(page: Page, label: string) {
  return page.locator('.frame-tabs').getByRole('button', { name: label, exact: true });
}

// The frame stays drawn: its header, tab strip and weekly bar.
async function expectFrame(page: Page): Promise<void> {
  for (const part of ['.frame-tabs', '[data-tour="burn-bar"]']) await expect(page.locator(part).count()).resolves.toBe(1);
  await expect(page.getByText('WEEKLY BURN', { exact: true }).isVisible()).resolves.toBe(true);
}

// Each view a click opens with the daemon down, as it shows once its code is in.
const views: { name: string; open: (page: Page) => Promise<void>; loaded: string }[] = [
  { name: 'RUNS', open: (page) => tab(page, 'RUNS').click(), loaded: '.runs-table' },
  { name: 'USAGE', open: (page) => tab(page, 'USAGE').click(), loaded: '.usage-panel' },
  { name: 'CONFIG', open: (page) => tab(page, 'CONFIG').click(), loaded: '.config-panel' },
  {
    name: 'a task page',
    open: async (page) => {
      await tab(page, 'TASKS').click();
      await taskRow(page, 'the one task').locator('.taskrow__title').click();
    },
    loaded: '.taskdetail',
  },
  {
    name: '+ Add',
    open: async (page) => {
      await tab(page, 'TASKS').click();
      await page.getByRole('button', { name: '+ Add', exact: true }).click();
    },
    loaded: '.task-form',
  },
];

// Holds every new request for the event stream until the returned release;
// the release waits for the stream's answer.
async function holdStream(page: Page): Promise<() => Promise<void>> {
  let release: () => void = () => {};
  const released = new Promise<void>((r) => (release = r));
  await page.route('**/api/events', async (route) => {
    await released;
    await route.continue();
  });
  return async () => {
    const opened = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/events' && r.status() === 200);
    release();
    await opened;
    await page.unrouteAll();
  };
}

describe('a daemon that goes away', () => {
  test('a view whose code cannot be fetched says so in its place and loads once the daemon answers', async () => {
    await createTask(s.daemon, 'the one task');
    for (const view of views) {
      const { page } = await s.open();
      await openFrame(page, s.daemon);
      await taskRow(page, 'the one task').waitFor();
      await s.daemon.stop();
      await view.open(page);
      const note = page.getByText(failedNote, { exact: true });
      await note.waitFor();
      await expectFrame(page);
      await shot(page, `view-failed-${view.name.replace(/\W+/g, '-')}`);

      await s.daemon.restart();
      // The same click's view arrives without a reload.
      await page.locator(view.loaded).first().waitFor();
      await expect(note.count()).resolves.toBe(0);
      await expectFrame(page);
      await page.close();
    }
  });

  test('after the stream opens again, the page shows what changed while it was down', async () => {
    const renamed = await createTask(s.daemon, 'named before');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, 'named before').waitFor();

    // The page's stream cannot open again until released; meanwhile the
    // daemon restarts and its data changes, which no event can bring.
    let reopen = await holdStream(page);
    await s.daemon.restart();
    await createTask(s.daemon, 'added while away');
    await s.daemon.api('PUT', `/api/tasks/${renamed.id}`, { title: 'renamed while away', prompt: 'p' });
    await reopen();
    await taskRow(page, 'added while away').waitFor();
    await taskRow(page, 'renamed while away').waitFor();
    await expect(taskRow(page, 'named before').count()).resolves.toBe(0);

    // The open view's own data too, which no event ever brings: the CONFIG tab's.
    await tab(page, 'CONFIG').click();
    const parallel = page.locator('#config-parallel_n');
    await parallel.waitFor();
    const before = await parallel.inputValue();
    const after = String(Number(before) + 2);
    reopen = await holdStream(page);
    await s.daemon.restart();
    await s.daemon.api('PUT', '/api/config', { parallel_n: after });
    await reopen();
    await expect.poll(() => parallel.inputValue(), soon).toBe(after);
    // Put back for the tests after this one.
    await s.daemon.api('PUT', '/api/config', { parallel_n: before });
  });
});
