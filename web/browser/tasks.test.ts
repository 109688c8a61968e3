// The TASKS tab against the real daemon: the task form (with its draft and
// images), editing, refused files in the form and the reply box, the Needs You
// and review sections, drag reordering under Backlog, and every filter.

import { beforeEach, describe, expect, test } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { shot } from './support/browser';
import { createTask, hasSqlite3, setStatus, type SeededTask } from './support/daemon';
import { fetchesMade, openFrame, recordFetches, rowTitles, soon, taskRow } from './support/page';
import { forceStatus, minutesAgo, seedComment, seedPR, seedRequest } from './support/seed';
import { browserSuite } from './support/suite';

const s = browserSuite();
const sqlite = hasSqlite3();

interface ApiTask {
  id: number;
  display_id: string;
  title: string;
  prompt: string;
  model?: string;
  status: string;
}

interface ApiAttachment {
  id: number;
  task_id: number;
  filename: string;
}

// A real 1×1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);
const PDF_TEXT = '%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n';

function tasks(): Promise<ApiTask[]> {
  return s.daemon.api<ApiTask[]>('GET', '/api/tasks');
}

async function taskByTitle(title: string): Promise<ApiTask | undefined> {
  return (await tasks()).find((t) => t.title === title);
}

function attachments(taskId: number): Promise<ApiAttachment[]> {
  return s.daemon.api<ApiAttachment[]>('GET', `/api/tasks/${taskId}/attachments`);
}

// Every test starts from an empty queue; the daemon lives for the whole file.
beforeEach(async () => {
  for (const t of await tasks()) await s.daemon.api('DELETE', `/api/tasks/${t.id}`);
});

// The titles of the rows, none when the list shows its empty text.
async function shownTitles(page: Page, titles: readonly string[]): Promise<string[]> {
  const empty = await page.locator('.task-list__empty').count();
  return empty > 0 ? [] : rowTitles(page, titles);
}

function filterButton(page: Page, label: string): Locator {
  return page.getByRole('button', { name: label, exact: true });
}

// A file to make inside the page: its bytes travel as base64, padded with
// zeros up to `size` when given.
interface PageFile {
  name: string;
  type: string;
  base64: string;
  size?: number;
}

// Files made in the page and dropped on an element, the way a drag from the
// desktop arrives: dragenter, dragover, drop with one DataTransfer.
async function dropFiles(target: Locator, files: PageFile[]): Promise<void> {
  await target.evaluate((el, list) => {
    const dt = new DataTransfer();
    for (const f of list) {
      const bytes = new Uint8Array(Math.max(atob(f.base64).length, f.size ?? 0));
      bytes.set(Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0)));
      dt.items.add(new File([bytes], f.name, { type: f.type }));
    }
    for (const type of ['dragenter', 'dragover', 'drop'])
      el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, files);
}

// A paste of these files, as a clipboard event made in the page.
async function pasteFiles(target: Locator, files: PageFile[]): Promise<void> {
  await target.evaluate((el, list) => {
    const dt = new DataTransfer();
    for (const f of list) {
      const bytes = new Uint8Array(Math.max(atob(f.base64).length, f.size ?? 0));
      bytes.set(Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0)));
      dt.items.add(new File([bytes], f.name, { type: f.type }));
    }
    el.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: dt }));
  }, files);
}

const pdf: PageFile = { name: 'report.pdf', type: 'application/pdf', base64: Buffer.from(PDF_TEXT).toString('base64') };
const fakePng: PageFile = { name: 'broken.png', type: 'image/png', base64: Buffer.from('not a picture').toString('base64') };
const png = (name: string): PageFile => ({ name, type: 'image/png', base64: PNG.toString('base64') });
// One byte over the daemon's limit of 10 MiB.
const OVER_LIMIT = 10 * 1024 * 1024 + 1;
const hugePng: PageFile = { ...png('huge.png'), size: OVER_LIMIT };

describe('task form', () => {
  test('a new backlog task with an image, created with Control+Enter, reaches the daemon as typed', async () => {
    const { context, page } = await s.open();
    await openFrame(page, s.daemon);
    await page.getByRole('button', { name: '+ Add', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Task' });
    await dialog.waitFor();
    const create = dialog.getByRole('button', { name: 'Create', exact: true });
    // A title of blanks does not count.
    await dialog.getByLabel('Title').fill('   ');
    await expect(create.isDisabled()).resolves.toBe(true);
    await dialog.getByLabel('Title').fill('  Form made task  ');
    const prompt = 'Work in ~/src/app.\n  Keep the blanks  ';
    await dialog.getByLabel('Prompt').fill(prompt);
    await expect(dialog.getByLabel('Model').inputValue()).resolves.toBe('');
    await expect(dialog.getByLabel('Model').locator('option:checked').textContent()).resolves.toBe('Default (from config)');
    await expect(dialog.getByText('Drop images here, paste into the prompt, or click upload').isVisible()).resolves.toBe(true);
    await shot(page, 'task-form-new');

    await dialog.getByLabel('Add to backlog').check();
    const chooser = page.waitForEvent('filechooser');
    await dialog.getByRole('button', { name: 'Upload image', exact: true }).click();
    const fc = await chooser;
    expect(fc.isMultiple()).toBe(true);
    await fc.setFiles({ name: 'pixel.png', mimeType: 'image/png', buffer: PNG });
    await dialog.getByText('1 file selected', { exact: true }).waitFor();
    // A screenshot pasted into the prompt with Control+V joins them and types nothing.
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.daemon.origin });
    await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      await navigator.clipboard.write([
        new ClipboardItem({
          'image/png': new Blob([bytes], { type: 'image/png' }),
          'text/plain': new Blob(['text beside the image'], { type: 'text/plain' }),
        }),
      ]);
    }, PNG.toString('base64'));
    await dialog.getByLabel('Prompt').focus();
    await page.keyboard.press('End');
    await page.keyboard.press('Control+V');
    await dialog.getByText('2 files selected', { exact: true }).waitFor();
    await expect(dialog.getByLabel('Prompt').inputValue()).resolves.toBe(prompt);
    const pastedName = (await dialog.locator('.task-form__image-name').allTextContents())[1];
    expect(pastedName).toMatch(/\.png$/);
    for (const name of ['pixel.png', pastedName])
      await expect(dialog.getByRole('button', { name: `Remove ${name}` }).isVisible()).resolves.toBe(true);
    // The previews are the chosen files, drawn.
    await expect
      .poll(() => dialog.locator('.task-form__preview').evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).naturalWidth)), soon)
      .toEqual([1, 1]);
    await dialog.getByLabel('Add to backlog').scrollIntoViewIfNeeded();
    await shot(page, 'task-form-images');

    const created = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/tasks');
    await dialog.getByLabel('Prompt').focus();
    await page.keyboard.press('Control+Enter');
    expect((await created).postDataJSON()).toEqual({ title: 'Form made task', prompt, status: 'backlog' });
    await dialog.waitFor({ state: 'detached' });

    await filterButton(page, 'Backlog').click();
    await taskRow(page, 'Form made task').waitFor();
    const t = await taskByTitle('Form made task');
    expect(t).toMatchObject({ prompt, status: 'backlog' });
    expect(t?.model ?? '').toBe('');
    const atts = await attachments(t!.id);
    expect(atts.map((a) => a.filename).sort()).toEqual([pastedName, 'pixel.png'].sort());
    // The chosen file arrives byte for byte; the clipboard hands over its own encoding of the paste.
    for (const att of atts) {
      const data = Buffer.from(await (await fetch(`${s.daemon.origin}/api/attachments/${att.id}/data`)).arrayBuffer());
      if (att.filename === 'pixel.png') expect(data.equals(PNG)).toBe(true);
      else expect(data.subarray(0, 8).equals(PNG.subarray(0, 8))).toBe(true);
    }
  });

  test('the draft outlives closing and a reload, survives editing another task, and ends with a create', async () => {
    const other = await createTask(s.daemon, 'someone else', { status: 'backlog' });
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    const add = page.getByRole('button', { name: '+ Add', exact: true });
    const dialog = page.getByRole('dialog', { name: 'Add Task' });
    await add.click();
    await dialog.getByLabel('Title').fill('half written');
    await dialog.getByLabel('Prompt').fill('to be continued');
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });

    await openFrame(page, s.daemon);
    // Editing does not read or write the draft.
    await filterButton(page, 'Backlog').click();
    await taskRow(page, 'someone else').getByRole('button', { name: 'Edit', exact: true }).click();
    const edit = page.getByRole('dialog', { name: `Edit ${other.display_id}` });
    await expect(edit.getByLabel('Title').inputValue()).resolves.toBe('someone else');
    await edit.getByLabel('Title').fill('someone else, renamed but not saved');
    await page.keyboard.press('Escape');
    await edit.waitFor({ state: 'detached' });

    // The header's Add from another tab opens the same form on TASKS.
    await page.keyboard.press('2');
    await page.locator('[data-tour="runs-panel"]').waitFor();
    await page.getByRole('button', { name: 'Add +', exact: true }).click();
    await dialog.waitFor();
    await expect(page.locator('[data-tour="add-task"]').count()).resolves.toBe(1);
    await expect(dialog.getByLabel('Title').inputValue()).resolves.toBe('half written');
    await expect(dialog.getByLabel('Prompt').inputValue()).resolves.toBe('to be continued');
    await dialog.getByRole('button', { name: 'Create', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => taskByTitle('half written').then((t) => t?.status), soon).toBe('queued');
    await expect(taskByTitle('someone else').then((t) => t?.title)).resolves.toBe('someone else');

    await openFrame(page, s.daemon);
    await add.click();
    await expect(dialog.getByLabel('Title').inputValue()).resolves.toBe('');
    await expect(dialog.getByLabel('Prompt').inputValue()).resolves.toBe('');
    await expect(page.evaluate(() => sessionStorage.getItem('quorlane:task-form-draft'))).resolves.toBeNull();
  });

  test("a row's Edit opens the task with its model, and Save sends the changes", async () => {
    const t = await createTask(s.daemon, 'edit me', { prompt: 'keep this prompt', status: 'backlog', model: 'claude-opus-4-6' });
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await filterButton(page, 'Backlog').click();
    await taskRow(page, 'edit me').getByRole('button', { name: 'Edit', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: `Edit ${t.display_id}` });
    await dialog.waitFor();
    await expect(dialog.getByLabel('Prompt').inputValue()).resolves.toBe('keep this prompt');
    // Editing has no backlog box.
    await expect(dialog.getByLabel('Add to backlog').count()).resolves.toBe(0);
    // The model list comes from the daemon; the task's model is chosen.
    const model = dialog.getByLabel('Model');
    await expect.poll(() => model.locator('option').count(), soon).toBeGreaterThan(2);
    await expect(model.locator('option:checked').textContent()).resolves.toBe('Opus 4.6');
    await model.selectOption({ label: 'Sonnet 5' });
    await dialog.getByLabel('Title').fill('  edited title ');
    await shot(page, 'task-form-edit');
    const saved = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/api/tasks/${t.id}`));
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    expect((await saved).postDataJSON()).toEqual({ title: 'edited title', prompt: 'keep this prompt', model: 'claude-sonnet-5' });
    await dialog.waitFor({ state: 'detached' });
    await taskRow(page, 'edited title').waitFor();
    const back = (await tasks()).find((x) => x.id === t.id);
    expect(back).toMatchObject({ title: 'edited title', prompt: 'keep this prompt', status: 'backlog', model: 'claude-sonnet-5' });
  });

  test('a refused create keeps the dialog and the draft, and says why', async () => {
    const { page } = await s.open();
    let refuse = true;
    await page.route('**/api/tasks', (route) =>
      refuse && route.request().method() === 'POST'
        ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'database is locked' }) })
        : route.fallback(),
    );
    await openFrame(page, s.daemon);
    await page.getByRole('button', { name: '+ Add', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Task' });
    await dialog.getByLabel('Title').fill('try twice');
    await dialog.getByLabel('Prompt').fill('second time lucky');
    await dialog.getByRole('button', { name: 'Create', exact: true }).click();
    const toast = page.getByRole('alert').filter({ hasText: "Couldn't create task" });
    await toast.waitFor();
    await expect(toast.textContent()).resolves.toContain('database is locked');
    await expect(dialog.getByLabel('Title').inputValue()).resolves.toBe('try twice');
    await expect(dialog.getByRole('button', { name: 'Create', exact: true }).isEnabled()).resolves.toBe(true);
    await expect(page.evaluate(() => sessionStorage.getItem('quorlane:task-form-draft'))).resolves.toContain('try twice');
    await expect(taskByTitle('try twice')).resolves.toBeUndefined();

    refuse = false;
    await dialog.getByRole('button', { name: 'Create', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await taskRow(page, 'try twice').waitFor();
    expect((await tasks()).filter((t) => t.title === 'try twice')).toHaveLength(1);
  });

  test('an image over 10 MB is refused where it is chosen, dropped or pasted, in the new and the edit form', async () => {
    const edited = await createTask(s.daemon, 'edit without a huge image', { status: 'backlog' });
    const { page } = await s.open();
    await recordFetches(page);
    await openFrame(page, s.daemon);
    const refused = page.getByRole('alert').filter({ hasText: "Couldn't upload huge.png" });
    const noImages = 'Drop images here, paste into the prompt, or click upload';
    // Each refusal toasts at once; dismissed, so the next one is a toast of its own.
    const seeRefused = async () => {
      await refused.waitFor();
      await expect(refused.locator('.toast__message').textContent()).resolves.toBe('file too large (max 10 MB)');
      await refused.getByRole('button', { name: "Dismiss notification: Couldn't upload huge.png" }).click();
      await refused.waitFor({ state: 'detached' });
    };
    const choose = async (dialog: Locator) => {
      const chooser = page.waitForEvent('filechooser');
      await dialog.getByRole('button', { name: 'Upload image', exact: true }).click();
      const buffer = Buffer.concat([PNG, Buffer.alloc(OVER_LIMIT - PNG.length)]);
      await (await chooser).setFiles({ name: 'huge.png', mimeType: 'image/png', buffer });
    };

    await page.getByRole('button', { name: '+ Add', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Task' });
    for (const add of [
      () => choose(dialog),
      () => dropFiles(dialog.getByTestId('task-form-drop'), [hugePng]),
      () => pasteFiles(dialog.getByLabel('Prompt'), [hugePng]),
    ]) {
      await add();
      await seeRefused();
      await expect(dialog.getByText(noImages).isVisible()).resolves.toBe(true);
    }
    // A good image beside it is still taken.
    await dropFiles(dialog.getByTestId('task-form-drop'), [png('fine.png')]);
    await dialog.getByText('1 file selected', { exact: true }).waitFor();
    await dialog.getByLabel('Title').fill('no huge image');
    await dialog.getByRole('button', { name: 'Create', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    const created = await taskByTitle('no huge image');
    await expect.poll(async () => (await attachments(created!.id)).map((a) => a.filename), soon).toEqual(['fine.png']);

    await filterButton(page, 'Backlog').click();
    await taskRow(page, 'edit without a huge image').getByRole('button', { name: 'Edit', exact: true }).click();
    const edit = page.getByRole('dialog', { name: `Edit ${edited.display_id}` });
    await choose(edit);
    await seeRefused();
    await expect(edit.getByText(noImages).isVisible()).resolves.toBe(true);
    await edit.getByRole('button', { name: 'Save', exact: true }).click();
    await edit.waitFor({ state: 'detached' });
    await expect(attachments(edited.id)).resolves.toEqual([]);
    // Only the good image went up.
    const uploads = (await fetchesMade(page)).filter((f) => /^POST \/api\/tasks\/\d+\/attachments$/.test(f));
    expect(uploads).toEqual([`POST /api/tasks/${created!.id}/attachments`]);
  });

  test('a PDF dropped on or chosen in the form is ignored; an image the daemon refuses is named after the create', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await page.getByRole('button', { name: '+ Add', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Task' });
    const drop = dialog.getByTestId('task-form-drop');
    await dropFiles(drop, [pdf]);
    const chooser = page.waitForEvent('filechooser');
    await dialog.getByRole('button', { name: 'Upload image', exact: true }).click();
    await (await chooser).setFiles({ name: 'report.pdf', mimeType: 'application/pdf', buffer: Buffer.from(PDF_TEXT) });
    await expect(dialog.getByText('Drop images here, paste into the prompt, or click upload').isVisible()).resolves.toBe(true);
    // An image dropped after them is taken, so the drop itself works; its bytes are no PNG.
    await dropFiles(drop, [fakePng]);
    await dialog.getByText('1 file selected', { exact: true }).waitFor();
    await expect(dialog.getByText('report.pdf').count()).resolves.toBe(0);
    await dialog.getByLabel('Title').fill('refused image');
    await dialog.getByRole('button', { name: 'Create', exact: true }).click();
    // The task exists, so the form closes and says which image did not make it.
    await dialog.waitFor({ state: 'detached' });
    const toast = page.getByRole('alert').filter({ hasText: "Couldn't upload broken.png" });
    await toast.waitFor();
    await expect(toast.textContent()).resolves.toContain('only PNG, JPEG, GIF, WebP, and BMP images are supported');
    const t = await taskByTitle('refused image');
    expect(t).toBeDefined();
    await expect(attachments(t!.id)).resolves.toEqual([]);
    await page.getByRole('button', { name: '+ Add', exact: true }).click();
    await expect(dialog.getByLabel('Title').inputValue()).resolves.toBe('');
  });
});

// A task waiting for the developer with a question and a live demo.
async function seedWaiting(title: string): Promise<{ task: SeededTask; question: number; demo: number }> {
  const task = await createTask(s.daemon, title);
  forceStatus(s.daemon, task.id, 'awaiting_human');
  const question = seedRequest(s.daemon, {
    task_id: task.id,
    kind: 'question',
    title: 'Which port should the API use?',
    body: 'The old one is **taken**.',
    created_at: minutesAgo(10),
  });
  const demo = seedRequest(s.daemon, {
    task_id: task.id,
    kind: 'demo',
    title: 'Try the new login page',
    live: true,
    created_at: minutesAgo(4),
    body: JSON.stringify({
      steps: ['Open the login page', 'Sign in with a **wrong** password'],
      expected: 'An error under the form',
      url: 'http://localhost:5173/login',
    }),
  });
  return { task, question, demo };
}

function needsYou(page: Page): Locator {
  return page.getByRole('region', { name: 'Needs You' });
}

function requestRow(page: Page, id: number): Locator {
  return needsYou(page).locator(`[data-request-id="${id}"]`);
}

describe.skipIf(!sqlite)('Needs You', () => {
  test('the live demo comes first with its brief; Fail sends it away and the question opens', async () => {
    const { task, question, demo } = await seedWaiting('needs a human');
    const review = await createTask(s.daemon, 'waits for review');
    forceStatus(s.daemon, review.id, 'pr_created');
    // Tall enough for the three sections and the rows in one picture.
    const { page } = await s.open({ viewport: { width: 1280, height: 1100 } });
    await openFrame(page, s.daemon);
    const section = needsYou(page);
    await section.getByRole('heading', { name: 'Needs You (2)' }).waitFor();
    // Top to bottom: what needs you, what waits for review, the filter bar, the rows.
    await expect(
      page.locator('.task-list > *').evaluateAll((els) =>
        els.map((e) => e.getAttribute('aria-label') ?? e.getAttribute('data-tour') ?? e.className),
      ),
    ).resolves.toEqual(['Needs You', 'Review Queue', 'add-task', 'task-list']);
    await expect(rowTitles(page, ['needs a human', 'waits for review'])).resolves.toEqual(['needs a human']);
    await expect(section.locator('[data-request-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-request-id')))).resolves.toEqual([
      String(demo),
      String(question),
    ]);
    const demoRow = requestRow(page, demo);
    const head = demoRow.locator('.needs-you__head');
    await expect(head.getAttribute('aria-expanded')).resolves.toBe('true');
    await expect(requestRow(page, question).locator('.needs-you__head').getAttribute('aria-expanded')).resolves.toBe('false');
    const pieces = await head.locator(':scope > span').allTextContents();
    expect(pieces.slice(0, 5)).toEqual(['▾', task.display_id, 'demo', 'Try the new login page', 'LIVE']);
    expect(pieces[5]).toMatch(/^4m( \d+s)?$/);
    await expect(head.locator('.needs-you__age').getAttribute('title')).resolves.toMatch(/^raised /);
    await expect(demoRow.locator('.request-brief__number').allInnerTexts()).resolves.toEqual(['01', '02']);
    await expect(demoRow.locator('.request-brief__step').nth(1).locator('strong').innerText()).resolves.toBe('wrong');
    const link = demoRow.getByRole('link', { name: /localhost:5173\/login/ });
    await expect(link.getAttribute('target')).resolves.toBe('_blank');
    await expect(demoRow.getByText('An error under the form').isVisible()).resolves.toBe(true);
    await expect(demoRow.getByRole('button', { name: `Open task ${task.display_id} →` }).isVisible()).resolves.toBe(true);
    await shot(page, 'tasks-list-sections');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot(page, 'needs-you-demo');

    const submit = demoRow.getByRole('button', { name: 'Submit', exact: true });
    await expect(submit.isDisabled()).resolves.toBe(true);
    const fail = demoRow.getByRole('button', { name: 'Fail', exact: true });
    await fail.click();
    await expect(fail.getAttribute('aria-pressed')).resolves.toBe('true');
    await demoRow.getByLabel('Demo report').fill('  The form cleared itself.  ');
    const sent = page.waitForRequest((r) => r.url().endsWith(`/api/requests/${demo}/respond`));
    await submit.click();
    expect((await sent).postDataJSON()).toEqual({ body: 'The form cleared itself.', result: 'fail' });

    await demoRow.waitFor({ state: 'detached' });
    await section.getByRole('heading', { name: 'Needs You (1)' }).waitFor();
    await expect(requestRow(page, question).locator('.needs-you__head').getAttribute('aria-expanded')).resolves.toBe('true');
    await expect(requestRow(page, question).getByText('taken', { exact: true }).isVisible()).resolves.toBe(true);

    const pending = await s.daemon.api<{ id: number }[]>('GET', '/api/requests?status=pending');
    expect(pending.map((r) => r.id)).toEqual([question]);
    const comments = await s.daemon.api<{ body: string }[]>('GET', `/api/tasks/${task.id}/comments`);
    const answer = comments.find((c) => c.body.includes('The form cleared itself.'));
    expect(answer?.body).toMatch(/fail/i);

    // Control+Enter in the reply box sends.
    const reply = requestRow(page, question).getByLabel('Reply');
    await reply.fill('Use 8080.');
    const replied = page.waitForRequest((r) => r.url().endsWith(`/api/requests/${question}/respond`));
    await page.keyboard.press('Control+Enter');
    expect((await replied).postDataJSON()).toEqual({ body: 'Use 8080.' });
    await section.waitFor({ state: 'detached' });
    await expect(s.daemon.api('GET', '/api/requests?status=pending')).resolves.toEqual([]);
    const after = await s.daemon.api<{ body: string }[]>('GET', `/api/tasks/${task.id}/comments`);
    expect(after.map((c) => c.body).filter((b) => b.includes('Use 8080.'))).toHaveLength(1);
  });

  test('a collapsed section stays collapsed when a new request arrives', async () => {
    const { task, demo } = await seedWaiting('asks again');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    const expanded = () =>
      needsYou(page)
        .locator('[data-request-id]')
        .evaluateAll((els) =>
          els.filter((e) => e.querySelector('[aria-expanded="true"]')).map((e) => Number(e.getAttribute('data-request-id'))),
        );
    await expect.poll(expanded, soon).toEqual([demo]);
    await requestRow(page, demo).locator('.needs-you__head').click();
    await expect.poll(expanded, soon).toEqual([]);
    await expect(requestRow(page, demo).locator('.needs-you__toggle').textContent()).resolves.toBe('▸');
    // Raised through the daemon, so it reaches the page by the event stream.
    const raised = await s.daemon.api<{ id: number }>('POST', '/api/requests', {
      task_id: task.id,
      kind: 'question',
      title: 'One more thing',
      body: '',
    });
    await needsYou(page).getByRole('heading', { name: 'Needs You (3)' }).waitFor();
    await requestRow(page, raised.id).waitFor();
    await expect(expanded()).resolves.toEqual([]);
  });

  test('a reply box refuses a PDF and a false PNG, and posts a real screenshot as a link', async () => {
    const { task, question, demo } = await seedWaiting('gets files');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    // Collapse the demo, open the question.
    await requestRow(page, question).locator('.needs-you__head').click();
    const box = requestRow(page, question).locator('.reply-box');
    await box.waitFor();
    await expect(requestRow(page, demo).locator('.reply-box').count()).resolves.toBe(0);
    const uploads: string[] = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().includes('/attachments')) uploads.push(r.url());
    });

    await dropFiles(box, [pdf]);
    const chip = box.locator('.image-chip--error');
    await chip.waitFor();
    await expect(chip.innerText()).resolves.toContain('not a supported image');
    await expect(chip.getAttribute('title')).resolves.toBe('report.pdf: not a supported image');
    await shot(page, 'reply-box-refused-file');

    // A paste carries only supported images into the tray; a PDF adds no chip.
    const reply = box.getByLabel('Reply');
    await pasteFiles(reply, [pdf]);
    await expect(box.locator('.image-chip').count()).resolves.toBe(1);
    await expect(box.getByRole('button', { name: 'Reply', exact: true }).isDisabled()).resolves.toBe(true);
    await box.getByRole('button', { name: 'Remove report.pdf' }).click();
    await expect(box.locator('.image-chip').count()).resolves.toBe(0);
    expect(uploads).toEqual([]);
    await expect(attachments(task.id)).resolves.toEqual([]);

    // A PNG by name whose bytes are none: the daemon's refusal shows on its chip.
    await dropFiles(box, [fakePng]);
    await expect
      .poll(() => chip.getAttribute('title'), soon)
      .toBe('broken.png: only PNG, JPEG, GIF, WebP, and BMP images are supported');
    await box.getByRole('button', { name: 'Remove broken.png' }).click();
    await expect(attachments(task.id)).resolves.toEqual([]);

    // A real one uploads at once and is posted as a link, with no text typed.
    await pasteFiles(reply, [png('screen.png')]);
    const done = box.locator('.image-chip').filter({ hasText: 'screen.png' });
    await done.waitFor();
    const send = box.getByRole('button', { name: 'Reply', exact: true });
    await expect.poll(() => send.isEnabled(), soon).toBe(true);
    const [att] = await attachments(task.id);
    expect(att?.filename).toBe('screen.png');
    const sent = page.waitForRequest((r) => r.url().endsWith(`/api/requests/${question}/respond`));
    await send.click();
    expect((await sent).postDataJSON()).toEqual({ body: `![screen.png](/api/attachments/${att.id}/data)` });
    await requestRow(page, question).waitFor({ state: 'detached' });
    await expect(attachments(task.id).then((l) => l.map((a) => a.id))).resolves.toEqual([att.id]);
  });
});

describe.skipIf(!sqlite)('review queue', () => {
  test('a task with a pull request shows its card under every filter, and Done ends the review', async () => {
    const t = await createTask(s.daemon, 'ready for review');
    forceStatus(s.daemon, t.id, 'pr_created');
    seedPR(s.daemon, { task_id: t.id, pr_url: 'https://github.com/o/r/pull/7', pr_state: 'OPEN', branch: 'ql/login' });
    seedComment(s.daemon, { task_id: t.id, author: 'user', body: 'please add tests' });
    seedComment(s.daemon, { task_id: t.id, body: 'Added the **login** tests; all green.' });
    seedComment(s.daemon, { task_id: t.id, author: 'user', body: 'a later note of mine' });
    const other = await createTask(s.daemon, 'still in the backlog', { status: 'backlog' });
    const { page } = await s.open();
    await openFrame(page, s.daemon);

    const section = page.getByRole('region', { name: 'Review Queue' });
    const card = section.locator(`[data-task-id="${t.id}"]`);
    for (const [filter, rows] of [
      ['Active', []],
      ['Backlog', ['still in the backlog']],
      ['All', ['ready for review', 'still in the backlog']],
    ] as const) {
      await filterButton(page, filter).click();
      await section.getByRole('heading', { name: 'Review Queue (1)' }).waitFor();
      // Under All both rows, in creation order newest first (ties: the daemon's order).
      await expect.poll(async () => (await shownTitles(page, ['ready for review', 'still in the backlog'])).sort(), soon).toEqual([...rows]);
    }
    await filterButton(page, 'Active').click();
    await card.getByText('Agent', { exact: true }).waitFor();
    // The comment shows as plain text until the markdown renderer's chunk has
    // loaded; its strong word tells that the markdown is drawn.
    await expect(card.locator('.review-card__agent strong').innerText()).resolves.toBe('login');
    await expect(card.locator('.review-card__agent-body').innerText()).resolves.toBe('Added the login tests; all green.');
    await expect(card.innerText()).resolves.toContain(`${t.display_id}`);
    const pr = card.getByRole('link', { name: '#7', exact: true });
    await expect(pr.getAttribute('href')).resolves.toBe('https://github.com/o/r/pull/7');
    await expect(pr.getAttribute('target')).resolves.toBe('_blank');
    await expect(card.getByRole('button', { name: 'Checkout', exact: true }).isVisible()).resolves.toBe(true);
    await shot(page, 'review-card');

    // Done posts what is typed first.
    await card.getByPlaceholder('Leave a comment...').fill('  ship it  ');
    const status = page.waitForRequest((r) => r.url().endsWith(`/api/tasks/${t.id}/status`));
    await card.getByRole('button', { name: 'Done', exact: true }).click();
    expect((await status).postDataJSON()).toEqual({ status: 'done' });
    await section.waitFor({ state: 'detached' });
    await expect.poll(() => tasks().then((l) => l.find((x) => x.id === t.id)?.status), soon).toBe('done');
    await expect(tasks().then((l) => l.find((x) => x.id === other.id)?.status)).resolves.toBe('backlog');
    const comments = await s.daemon.api<{ body: string; author: string }[]>('GET', `/api/tasks/${t.id}/comments`);
    expect(comments.at(-1)).toMatchObject({ body: 'ship it', author: 'user' });
  });

  test('Enter in the card sends the comment, and the task goes back into the queue', async () => {
    const t = await createTask(s.daemon, 'needs another pass');
    forceStatus(s.daemon, t.id, 'pr_created');
    seedPR(s.daemon, { task_id: t.id, pr_url: 'https://github.com/o/r/pull/8', pr_state: 'OPEN' });
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    const card = page.getByRole('region', { name: 'Review Queue' }).locator(`[data-task-id="${t.id}"]`);
    const field = card.getByPlaceholder('Leave a comment...');
    await expect(card.getByRole('button', { name: 'Send', exact: true }).count()).resolves.toBe(0);
    await field.fill('   ');
    await expect(card.getByRole('button', { name: 'Send', exact: true }).count()).resolves.toBe(0);
    await field.fill(' rename the flag ');
    await expect(card.getByRole('button', { name: 'Send', exact: true }).isVisible()).resolves.toBe(true);
    const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/api/tasks/${t.id}/comments`));
    await field.press('Enter');
    expect((await posted).postDataJSON()).toEqual({ body: 'rename the flag' });
    await card.waitFor({ state: 'detached' });
    await taskRow(page, 'needs another pass').waitFor();
    await expect(tasks().then((l) => l.find((x) => x.id === t.id)?.status)).resolves.toBe('queued');
    const comments = await s.daemon.api<{ body: string; author: string }[]>('GET', `/api/tasks/${t.id}/comments`);
    expect(comments.map((c) => [c.author, c.body])).toEqual([['user', 'rename the flag']]);
  });
});

// Picks a row up by its "=" handle and holds it over the top of another row;
// the caller lets go with page.mouse.up().
async function holdOver(page: Page, dragged: string, over: string): Promise<void> {
  await taskRow(page, dragged).locator('.taskrow__handle').hover();
  await page.mouse.down();
  const box = (await taskRow(page, over).boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 5, { steps: 4 });
  await page.mouse.move(box.x + box.width / 2, box.y + 4, { steps: 6 });
}

describe('drag reorder', () => {
  test('dragging the third backlog row to the top sends the backlog ids and keeps the others in place', async () => {
    const a = await createTask(s.daemon, 'backlog one', { status: 'backlog' });
    const q = await createTask(s.daemon, 'queued between');
    const b = await createTask(s.daemon, 'backlog two', { status: 'backlog' });
    const c = await createTask(s.daemon, 'backlog three', { status: 'backlog' });
    const titles = ['backlog one', 'backlog two', 'backlog three', 'backlog four'];
    const order = async (ids: number[]) => (await tasks()).map((t) => t.id).filter((id) => ids.includes(id));
    await expect(order([a.id, q.id, b.id, c.id])).resolves.toEqual([a.id, q.id, b.id, c.id]);

    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await filterButton(page, 'Backlog').click();
    await expect.poll(() => rowTitles(page, titles), soon).toEqual(titles.slice(0, 3));

    const reorder = page.waitForRequest((r) => r.url().endsWith('/api/tasks/reorder'));
    await holdOver(page, 'backlog three', 'backlog one');
    // The list shows the new place while the row is still held.
    await expect.poll(() => rowTitles(page, titles), soon).toEqual(['backlog three', 'backlog one', 'backlog two']);
    await shot(page, 'tasks-drag');
    // A task event meanwhile does not undo the held order; the newcomer goes last.
    const d = await createTask(s.daemon, 'backlog four', { status: 'backlog' });
    await taskRow(page, 'backlog four').waitFor();
    await expect(rowTitles(page, titles)).resolves.toEqual(['backlog three', 'backlog one', 'backlog two', 'backlog four']);
    await page.mouse.up();

    expect((await reorder).postDataJSON()).toEqual({ ordered_ids: [c.id, a.id, b.id, d.id] });
    await expect.poll(() => order([a.id, q.id, b.id, c.id, d.id]), soon).toEqual([c.id, q.id, a.id, b.id, d.id]);
    await expect.poll(() => rowTitles(page, titles), soon).toEqual(['backlog three', 'backlog one', 'backlog two', 'backlog four']);
    // And it holds after a reload.
    await openFrame(page, s.daemon);
    await filterButton(page, 'Backlog').click();
    await expect.poll(() => rowTitles(page, titles), soon).toEqual(['backlog three', 'backlog one', 'backlog two', 'backlog four']);
  });

  test('a refused reorder says nothing, refetches nothing, and the next update shows the daemon order', async () => {
    for (const title of ['first in line', 'second in line', 'third in line']) await createTask(s.daemon, title);
    const titles = ['first in line', 'second in line', 'third in line', 'joins the line'];
    const { page } = await s.open();
    await page.route('**/api/tasks/reorder', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'disk full' }) }),
    );
    await recordFetches(page);
    await openFrame(page, s.daemon);
    await expect.poll(() => rowTitles(page, titles), soon).toEqual(titles.slice(0, 3));
    const refused = page.waitForResponse((r) => r.url().endsWith('/api/tasks/reorder'));
    await holdOver(page, 'third in line', 'first in line');
    await page.mouse.up();
    expect((await refused).status()).toBe(500);
    await expect(rowTitles(page, titles)).resolves.toEqual(['third in line', 'first in line', 'second in line']);

    // The next list (a task event) shows the daemon's order. The held order gives
    // way to a list only once the refusal has been handled, so by then a refetch
    // or a toast it caused would have been sent or shown.
    await createTask(s.daemon, 'joins the line');
    await expect.poll(() => rowTitles(page, titles), soon).toEqual(titles);
    const fetches = await fetchesMade(page);
    expect(fetches).toContain('POST /api/tasks/reorder');
    const after = fetches.slice(fetches.indexOf('POST /api/tasks/reorder') + 1);
    expect(after.filter((f) => f.startsWith('GET /api/tasks'))).toEqual([]);
    await expect(page.getByRole('alert').count()).resolves.toBe(0);
  });
});

describe('row actions', () => {
  test("a row's Del asks first, and confirming deletes the task", async () => {
    const keep = await createTask(s.daemon, 'stays in the queue');
    const gone = await createTask(s.daemon, 'deleted from its row');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, gone.title).getByRole('button', { name: 'Del', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete task' });
    await dialog.waitFor();
    await expect(dialog.textContent()).resolves.toContain(
      `Delete ${gone.display_id} — ${gone.title}? Its runs and comments go with it.`,
    );
    await shot(page, 'confirm-delete-task');
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    expect((await tasks()).map((t) => t.id)).toEqual([keep.id, gone.id]);

    await taskRow(page, gone.title).getByRole('button', { name: 'Del', exact: true }).click();
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await taskRow(page, gone.title).waitFor({ state: 'detached' });
    expect((await tasks()).map((t) => t.id)).toEqual([keep.id]);
  });

  // Chromium moves a closed menu to another option on arrow and letter keys
  // and fires its change at once; only a pick from the open list moves the task.
  test.each(['row', 'task page'] as const)('the "Move..." menu of a %s moves the task only on a pick', async (where) => {
    const t = await createTask(s.daemon, 'moved on a pick only');
    const { page } = await s.open();
    const posted: unknown[] = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === `/api/tasks/${t.id}/status`) posted.push(r.postDataJSON());
    });
    await openFrame(page, s.daemon);
    // Under "All" the row stays in the list whatever its status.
    await filterButton(page, 'All').click();
    const row = taskRow(page, t.title);
    await row.waitFor();
    if (where === 'task page') {
      await row.getByText(t.title, { exact: true }).click();
      await page.locator(`.taskdetail[data-task-id="${t.id}"]`).waitFor();
    }
    const menu = page.getByRole('combobox', { name: 'Move...' });
    await menu.focus();
    for (const key of ['ArrowDown', 'd', 'ArrowDown', 'End', 'f', 'ArrowUp']) {
      await page.keyboard.press(key);
      await expect(menu.inputValue()).resolves.toBe('');
    }

    // Alt+ArrowDown opens the list; there ArrowDown highlights "backlog" and Enter picks it.
    await page.keyboard.press('Alt+ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await taskByTitle(t.title))?.status, soon).toBe('backlog');
    await expect(menu.inputValue()).resolves.toBe('');
    // A pick without keys (the pointer's way) moves it too.
    await menu.selectOption('done');
    await expect.poll(async () => (await taskByTitle(t.title))?.status, soon).toBe('done');
    expect(posted).toEqual([{ status: 'backlog' }, { status: 'done' }]);
  });
});

describe.skipIf(!sqlite)('filters', () => {
  test('each filter shows its statuses in its order, and its empty text with none', async () => {
    const table: { label: string; empty: string; rows: string[] }[] = [
      { label: 'Active', empty: 'No active tasks', rows: ['queued', 'waits', 'paused'] },
      { label: 'Backlog', empty: 'No backlog tasks', rows: ['backlog'] },
      { label: 'Completed', empty: 'No completed tasks', rows: ['done late', 'done early'] },
      { label: 'Dismissed', empty: 'No dismissed tasks', rows: ['dismissed'] },
      { label: 'Failed', empty: 'No failed tasks', rows: ['failed'] },
      {
        label: 'All',
        empty: 'No tasks yet',
        rows: ['in review', 'done late', 'paused', 'failed', 'waits', 'dismissed', 'backlog', 'done early', 'queued'],
      },
    ];
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    for (const f of table) {
      await filterButton(page, f.label).click();
      await page.getByText(f.empty, { exact: true }).waitFor();
      await expect(filterButton(page, f.label).getAttribute('aria-pressed')).resolves.toBe('true');
    }

    // Created in this order (the daemon's), each some minutes ago: the creation-time
    // filters must not just repeat the queue order.
    const seeds: [string, string, number][] = [
      ['queued', 'queued', 90],
      ['done early', 'done', 80],
      ['backlog', 'backlog', 70],
      ['dismissed', 'dismissed', 60],
      ['waits', 'awaiting_human', 50],
      ['failed', 'failed', 40],
      ['paused', 'paused', 30],
      ['done late', 'done', 20],
      ['in review', 'pr_created', 10],
    ];
    for (const [title, status, ago] of seeds) {
      const t = await createTask(s.daemon, `task ${title}`);
      if (['backlog', 'done', 'dismissed', 'paused'].includes(status)) await setStatus(s.daemon, t.id, status);
      else if (status !== 'queued') forceStatus(s.daemon, t.id, status);
      s.daemon.sql(`UPDATE tasks SET created_at = '${minutesAgo(ago)}' WHERE id = ${t.id};`);
    }
    // Row texts hold status words too, so the titles carry a prefix.
    const titles = seeds.map(([t]) => `task ${t}`);
    const shown = async () => (await rowTitles(page, titles)).map((t) => t.replace(/^task /, ''));
    await openFrame(page, s.daemon);
    for (const f of table) {
      await filterButton(page, f.label).click();
      await expect.poll(shown, soon).toEqual(f.rows);
      await expect(page.getByText(f.empty, { exact: true }).count()).resolves.toBe(0);
    }
  });
});
