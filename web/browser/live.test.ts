// Live state against the real daemon: changes made elsewhere arrive through
// the event stream, the stream comes back after the daemon restarts, and the
// status changes and run now started by keys show their outcome.

import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { shot } from './support/browser';
import { createTask, hasSqlite3, setStatus } from './support/daemon';
import { activeIndex, eventCount, openFrame, pressTimes, recordEvents, soon, taskRow } from './support/page';
import { seedRun } from './support/seed';
import { browserSuite } from './support/suite';

const s = browserSuite();
// Seeds a run the API cannot make; the test that needs it is skipped without it.
const sqlite = hasSqlite3();

// Opens the task page of a task through the keys: j onto its row, Enter.
async function openByKeys(page: Page, id: number, title: string): Promise<void> {
  await taskRow(page, title).waitFor();
  await pressTimes(page, 'j', (await activeIndex(s.daemon, id)) + 1);
  await page.keyboard.press('Enter');
  await page.locator('[data-tour="task-list"]').waitFor({ state: 'detached' });
  await page.getByText(title, { exact: true }).waitFor();
}

// The status badge, not the "Move..." menu's option of the same word.
function statusBadge(page: Page, status: string) {
  return page.locator('.badge').getByText(status, { exact: true });
}

describe('live state', () => {
  test('a task created through the API appears without a reload', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await shot(page, 'frame-empty');
    const t = await createTask(s.daemon, 'arrives by event');
    await taskRow(page, 'arrives by event').waitFor();
    await expect(taskRow(page, 'arrives by event').textContent()).resolves.toContain(t.display_id);
    await createTask(s.daemon, 'second by event');
    await createTask(s.daemon, 'third by event');
    await taskRow(page, 'third by event').waitFor();
    await shot(page, 'frame-with-tasks');
  });

  test('the open task deleted elsewhere closes its page', async () => {
    const t = await createTask(s.daemon, 'deleted elsewhere');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await openByKeys(page, t.id, 'deleted elsewhere');
    await s.daemon.api('DELETE', `/api/tasks/${t.id}`);
    await page.locator('[data-tour="task-list"]').waitFor();
    await expect(page.getByText('deleted elsewhere').count()).resolves.toBe(0);
  });

  test.skipIf(!sqlite)('a status change by key shows before the daemon confirms it', async () => {
    const t = await createTask(s.daemon, 'done by key');
    const { page } = await s.open();
    // Hold the change until released: what shows meanwhile is the page's own.
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    await page.route(`**/api/tasks/${t.id}/status`, async (route) => {
      await held;
      await route.fallback();
    });
    await recordEvents(page, ['task']);
    await openFrame(page, s.daemon);
    await openByKeys(page, t.id, 'done by key');
    await statusBadge(page, 'queued').waitFor();
    const sent = page.waitForRequest((r) => r.url().endsWith(`/api/tasks/${t.id}/status`));
    await page.keyboard.press('d');
    expect((await sent).postDataJSON()).toEqual({ status: 'done' });
    await statusBadge(page, 'done').waitFor();
    // A task event sent meanwhile still carries the old status; the page keeps its own.
    let events = await eventCount(page, 'task');
    await createTask(s.daemon, 'event while held');
    await expect.poll(() => eventCount(page, 'task'), soon).toBeGreaterThan(events);
    await expect(statusBadge(page, 'done').isVisible()).resolves.toBe(true);
    await expect(statusBadge(page, 'queued').count()).resolves.toBe(0);

    // The confirmation is followed by a refetch and by the daemon's event. A run
    // only the refetch can bring (task events carry no statistics) tells when
    // the refetch has landed: its STATS section shows.
    seedRun(s.daemon, { task_id: t.id });
    events = await eventCount(page, 'task');
    release();
    await expect.poll(() => taskStatus(t.id), soon).toBe('done');
    await page.getByRole('heading', { name: 'STATS', exact: true }).waitFor();
    await expect.poll(() => eventCount(page, 'task'), soon).toBeGreaterThan(events);
    // Still done after both.
    await expect(statusBadge(page, 'done').isVisible()).resolves.toBe(true);
    await expect(statusBadge(page, 'queued').count()).resolves.toBe(0);
  });

  test('a refused change shows the error toast and the true status comes back', async () => {
    const t = await createTask(s.daemon, 'refused by daemon');
    const { page } = await s.open();
    // The refusal is held until the optimistic status has been seen.
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    await page.route(`**/api/tasks/${t.id}/status`, async (route) => {
      await held;
      await route.fulfill({
        status: 409,
        contentType: 'application/json',
        body: JSON.stringify({ error: 'cannot change status of a running task' }),
      });
    });
    await openFrame(page, s.daemon);
    await openByKeys(page, t.id, 'refused by daemon');
    await page.keyboard.press('x');
    await statusBadge(page, 'dismissed').waitFor();
    release();
    const toast = page.getByRole('alert').filter({ hasText: `Couldn't change status of ${t.display_id}` });
    await toast.waitFor();
    await expect(toast.textContent()).resolves.toContain('cannot change status of a running task');
    await statusBadge(page, 'queued').waitFor();
    await expect(statusBadge(page, 'dismissed').count()).resolves.toBe(0);
    await expect(taskStatus(t.id)).resolves.toBe('queued');
    await shot(page, 'toast-error');
  });

  test('run now asks first, then launches and says so', async () => {
    const t = await createTask(s.daemon, 'run me now');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await openByKeys(page, t.id, 'run me now');
    await page.keyboard.press('r');
    const dialog = page.getByRole('dialog', { name: 'Run now' });
    await dialog.waitFor();
    await expect(dialog.textContent()).resolves.toContain(`Launch ${t.display_id} immediately, ahead of the queue?`);
    const confirm = dialog.getByRole('button', { name: 'Run now' });
    await expect(confirm.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
    await shot(page, 'run-now-confirmation');
    // The frame's keys are off while the dialog is open; Escape closes it and sends nothing.
    const runNowCalls: string[] = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/run-now')) runNowCalls.push(r.url());
    });
    await page.keyboard.press('2');
    await expect(page.locator('[data-tour="runs-panel"]').count()).resolves.toBe(0);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(runNowCalls).toEqual([]);
    await page.keyboard.press('r');
    await dialog.waitFor();

    const launched = page.waitForResponse((r) => r.url().endsWith(`/api/tasks/${t.id}/run-now`));
    await confirm.click();
    expect((await launched).status()).toBe(200);
    await dialog.waitFor({ state: 'detached' });
    const toast = page.getByRole('status').filter({ hasText: `${t.display_id} launched` });
    await toast.waitFor();
    await shot(page, 'toast-success');
    // The dry run moves the task on; the page follows without a reload.
    await expect.poll(() => taskStatus(t.id), soon).not.toBe('queued');
    const now = await taskStatus(t.id);
    await statusBadge(page, now).first().waitFor();
  });

  test('Help copies the support address and says so', async () => {
    const { context, page } = await s.open();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.daemon.origin });
    await openFrame(page, s.daemon);
    const help = page.getByRole('button', { name: 'Help', exact: true });
    const title = (await help.getAttribute('title')) ?? '';
    expect(title).toMatch(/^Copy \S+@\S+$/);
    const address = title.slice('Copy '.length);
    await help.click();
    await page.getByRole('status').filter({ hasText: `Copied ${address}` }).waitFor();
    await expect(page.evaluate(() => navigator.clipboard.readText())).resolves.toBe(address);
  });

  test('inside the shell, links to other hosts go to the shell and loopback links stay', async () => {
    const { page } = await s.open();
    await page.addInitScript(() => {
      const w = window as unknown as { __opened: string[]; __QUORLANE_SHELL__: { open(url: string): void } };
      w.__opened = [];
      w.__QUORLANE_SHELL__ = { open: (url) => w.__opened.push(url) };
    });
    await openFrame(page, s.daemon);
    const links = {
      web: 'https://example.com/pr/1',
      mail: 'mailto:someone@example.com',
      loopback: `${s.daemon.origin}/#loopback`,
      localhost: `http://localhost:${s.daemon.port}/#localhost`,
    };
    // Comment links arrive with the task page; plain anchors stand in for them.
    await page.evaluate((hrefs) => {
      for (const [name, href] of Object.entries(hrefs)) {
        const a = document.createElement('a');
        a.href = href;
        a.textContent = `link ${name}`;
        document.body.append(a);
      }
    }, links);
    const opened = () => page.evaluate(() => (window as unknown as { __opened: string[] }).__opened);
    for (const name of ['web', 'mail', 'loopback']) await page.getByText(`link ${name}`, { exact: true }).click();
    await expect(opened()).resolves.toEqual([links.web, links.mail]);
    expect(page.url()).toBe(links.loopback);
    // localhost is another origin: the browser loads it as any link.
    await page.getByText('link localhost', { exact: true }).click();
    await page.waitForURL(links.localhost);
  });

  test('after the daemon stops and starts again the page reconnects', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    const before = await createTask(s.daemon, 'before the restart');
    await taskRow(page, 'before the restart').waitFor();
    const reconnected = page.waitForResponse(
      (r) => new URL(r.url()).pathname === '/api/events' && r.status() === 200,
      { timeout: 40_000 },
    );
    await s.daemon.restart();
    // The daemon subscribes a stream before its answer's head goes out, and the
    // page listens from the moment it asks: the change below travels on it.
    await reconnected;
    await createTask(s.daemon, 'after the restart');
    await taskRow(page, 'after the restart').waitFor();
    await setStatus(s.daemon, before.id, 'backlog');
    await taskRow(page, 'before the restart').waitFor({ state: 'detached' });
  });
});

async function taskStatus(id: number): Promise<string> {
  const list = await s.daemon.api<{ id: number; status: string }[]>('GET', '/api/tasks');
  return list.find((t) => t.id === id)?.status ?? 'gone';
}
