// The keyboard keeps its place: dialogs take focus, keep Tab inside and give
// focus back when they close; a status move leaves focus with its task or the
// one after it; j and k keep the outlined row in view; fields show the
// buttons' focus mark; keys typed while a dialog loads are its own. And the
// smaller things a person at the keyboard meets: labelled task-list boxes and
// toasts clear of Create.

import { beforeAll, describe, expect, test } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { shot } from './support/browser';
import { createTask, type SeededTask } from './support/daemon';
import { openFrame, pressTimes, scrollToRow, soon, taskRow } from './support/page';
import { browserSuite } from './support/suite';

const s = browserSuite();

const rows = ['focus alpha', 'focus bravo', 'focus charlie'];
const seeded: Record<string, SeededTask> = {};

beforeAll(async () => {
  for (const title of rows) seeded[title] = await createTask(s.daemon, title);
});

// What has focus: the element's text or label, and the task it belongs to.
interface Focused {
  what: string;
  task: number | null;
  inDialog: boolean;
}

function focused(page: Page): Promise<Focused> {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { what: 'body', task: null, inDialog: false };
    const holder = el.closest('[data-task-id]');
    return {
      what: el.getAttribute('aria-label') || (el as HTMLElement).innerText?.trim().slice(0, 40) || el.tagName,
      task: holder ? Number(holder.getAttribute('data-task-id')) : null,
      inDialog: el.closest('[role="dialog"]') !== null,
    };
  });
}

function addButton(page: Page): Locator {
  return page.getByRole('button', { name: '+ Add', exact: true });
}

function editButton(page: Page, title: string): Locator {
  return taskRow(page, title).getByRole('button', { name: 'Edit', exact: true });
}

describe('focus and dialogs', () => {
  test('a dialog takes focus and, however it closes, gives it back to the control that opened it', async () => {
    const cases: {
      name: string;
      opener: (page: Page) => Locator;
      close: (page: Page, dialog: Locator) => Promise<void>;
    }[] = [
      {
        name: 'Cancel',
        opener: addButton,
        close: (_, d) => d.getByRole('button', { name: 'Cancel', exact: true }).click(),
      },
      { name: 'Escape', opener: addButton, close: (page) => page.keyboard.press('Escape') },
      {
        name: 'Create',
        opener: addButton,
        close: async (page, d) => {
          await page.keyboard.type('made from the dialog');
          await d.getByRole('button', { name: 'Create', exact: true }).click();
        },
      },
      {
        name: 'Save',
        opener: (page) => editButton(page, 'focus bravo'),
        close: (_, d) => d.getByRole('button', { name: 'Save', exact: true }).click(),
      },
    ];
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, 'focus bravo').waitFor();
    for (const c of cases) {
      const opener = c.opener(page);
      // By the keyboard, as the user whose place is at stake would.
      await opener.focus();
      const before = await focused(page);
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      await expect.poll(async () => (await focused(page)).inDialog, soon).toBe(true);
      await c.close(page, dialog);
      await dialog.waitFor({ state: 'detached' });
      await expect.poll(() => focused(page), soon).toEqual(before);
    }
  });

  test('Tab and Shift+Tab stay inside an open dialog and inside the help overlay', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, 'focus alpha').waitFor();
    await addButton(page).click();
    const dialog = page.getByRole('dialog', { name: 'Add Task' });
    await dialog.waitFor();
    await expect(dialog.getByLabel('Title').evaluate((el) => el === document.activeElement)).resolves.toBe(true);
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < 25; i++) {
        await page.keyboard.press(key);
        await expect(focused(page).then((f) => f.inDialog)).resolves.toBe(true);
      }
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await addButton(page).focus();
    await page.keyboard.press('?');
    const help = page.getByRole('dialog', { name: 'Keyboard Shortcuts' });
    await help.waitFor();
    await expect.poll(async () => (await focused(page)).inDialog, soon).toBe(true);
    for (const key of ['Tab', 'Shift+Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      await expect(focused(page).then((f) => f.inDialog)).resolves.toBe(true);
    }
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    await expect(focused(page).then((f) => f.what)).resolves.toBe('+ ADD');
  });

  test('a status move leaves focus with its task, or the one after it when the task left the list', async () => {
    await createTask(s.daemon, 'focus moved away');
    const after = await createTask(s.daemon, 'focus stays after');
    const paused = await createTask(s.daemon, 'focus paused in place');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    const menu = taskRow(page, 'focus moved away').getByLabel('Move...');
    await menu.focus();
    await menu.selectOption('backlog');
    await taskRow(page, 'focus moved away').waitFor({ state: 'detached' });
    await expect.poll(async () => (await focused(page)).task, soon).toBe(after.id);
    // The next Tab goes on from there, not from the top of the page.
    await page.keyboard.press('Tab');
    await expect(focused(page).then((f) => f.task)).resolves.toBe(after.id);

    // The row stays (paused tasks are active), the button pressed does not: Resume takes its place.
    const row = taskRow(page, 'focus paused in place');
    await row.getByRole('button', { name: 'Pause', exact: true }).focus();
    await page.keyboard.press('Enter');
    await row.getByRole('button', { name: 'Resume', exact: true }).waitFor();
    await expect.poll(async () => (await focused(page)).task, soon).toBe(paused.id);
  });

  test('j and k keep the outlined row in view', async () => {
    for (let i = 0; i < 30; i++) await createTask(s.daemon, `scroll row ${String(i).padStart(2, '0')}`);
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await scrollToRow(page, 'scroll row 29');
    await page.evaluate(() => window.scrollTo(0, 0));
    const outlineInView = () =>
      page.evaluate(() => {
        const row = document.querySelector('.taskrow--focused');
        if (!row) return 'no outlined row';
        const r = row.getBoundingClientRect();
        return r.top > -1 && r.bottom < window.innerHeight + 1 ? 'in view' : `at ${r.top}..${r.bottom} of ${window.innerHeight}`;
      });
    for (const [key, times] of [
      ['j', 30],
      ['k', 30],
      ['j', 12],
    ] as const) {
      await pressTimes(page, key, times);
      await expect.poll(outlineInView, soon).toBe('in view');
    }
    await shot(page, 'row-outline-kept-in-view');
  });

  test('fields, text areas and the Move... menu show the focus mark buttons have', async () => {
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await taskRow(page, 'focus alpha').waitFor();
    const mark = (l: Locator) =>
      l.evaluate((el) => {
        const cs = getComputedStyle(el);
        return [cs.outlineStyle, cs.outlineWidth, cs.outlineColor, cs.outlineOffset].join(' ');
      });
    // A button reached by the keyboard, as the reference.
    await editButton(page, 'focus alpha').focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    const buttonMark = await mark(editButton(page, 'focus alpha'));
    expect(buttonMark).toMatch(/^solid 1px rgb\(245, 158, 11\)/);

    // The Move... menu of the same row, by Tab.
    const menu = taskRow(page, 'focus alpha').getByLabel('Move...');
    for (let i = 0; i < 6 && !(await menu.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Tab');
    await expect(mark(menu)).resolves.toBe(buttonMark);

    await addButton(page).click();
    const dialog = page.getByRole('dialog', { name: 'Add Task' });
    for (const label of ['Title', 'Prompt', 'Model']) {
      const field = dialog.getByLabel(label, { exact: true });
      await field.focus();
      await expect(mark(field)).resolves.toBe(buttonMark);
    }
    await shot(page, 'field-focus-mark');
  });

  test('keys typed while the dialog is still loading are the dialog’s', async () => {
    const openers: { name: string; ask: (page: Page) => Promise<void> }[] = [
      { name: 'n', ask: (page) => page.keyboard.press('n') },
      {
        name: '+ Add',
        ask: async (page) => {
          await addButton(page).click();
        },
      },
    ];
    for (const opener of openers) {
      const { page } = await s.open();
      // The form's code arrives only once everything was typed.
      let release: () => void = () => {};
      const released = new Promise<void>((r) => (release = r));
      let asked = false;
      await page.route(/\/assets\/form-[^/]*\.js$/, async (route) => {
        asked = true;
        await released;
        await route.continue();
      });
      await openFrame(page, s.daemon);
      await taskRow(page, 'focus alpha').waitFor();
      await opener.ask(page);
      await expect.poll(() => asked, soon).toBe(true);
      await page.keyboard.type('Draft me');
      release();
      const title = page.getByRole('dialog', { name: 'Add Task' }).getByLabel('Title');
      await title.waitFor();
      await expect.poll(() => title.inputValue(), soon).toBe('Draft me');
      // None of it reached the board: its filter is still Active.
      await expect(page.getByRole('button', { name: 'Active', exact: true }).getAttribute('aria-pressed')).resolves.toBe(
        'true',
      );
      await page.keyboard.press('Escape');
      await page.close();
    }
  });
});

describe('smaller things', () => {
  test('a task list in a comment has labelled check boxes', async () => {
    const t = await createTask(s.daemon, 'focus checklist');
    await s.daemon.api('POST', `/api/tasks/${t.id}/comments`, { body: '- [ ] write the tests\n- [x] ship it' });
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await (await scrollToRow(page, 'focus checklist')).locator('.taskrow__title').click();
    const todo = page.getByRole('checkbox', { name: 'write the tests', exact: true });
    await todo.waitFor();
    await expect(todo.isChecked()).resolves.toBe(false);
    await expect(page.getByRole('checkbox', { name: 'ship it', exact: true }).isChecked()).resolves.toBe(true);
  });

  test('an error toast does not cover the form’s Create button', async () => {
    // Low enough that the dialog's actions reach down to where the toasts sit.
    const { page } = await s.open({ viewport: { width: 1280, height: 560 } });
    await openFrame(page, s.daemon);
    await addButton(page).click();
    const dialog = page.getByRole('dialog', { name: 'Add Task' });
    await dialog.getByLabel('Title').fill('created past a toast');
    await dialog.getByTestId('task-form-chooser').setInputFiles({
      name: 'huge.png',
      mimeType: 'image/png',
      buffer: Buffer.alloc(10 * 1024 * 1024 + 1),
    });
    await page.getByRole('alert').filter({ hasText: "Couldn't upload huge.png" }).waitFor();
    const create = dialog.getByRole('button', { name: 'Create', exact: true });
    const hit = await create.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
    });
    await shot(page, 'toast-clear-of-create');
    expect(hit).toBe(true);
    await create.click();
    await dialog.waitFor({ state: 'detached' });
    await scrollToRow(page, 'created past a toast');
  });
});
