import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../../api/client';
import type { Attachment, Task, TaskFields } from '../../../api/types';
import { ToastStore } from '../../../ui';
import { deferred, fakeApi, flush, makeAttachment, makeTask, rejects, resolves, type FakeApi } from '../../../test/fakeApi';
import { DRAFT_KEY } from './draft';
import { TaskForm } from './TaskForm';

const MODELS = [
  { id: 'claude-opus-5', name: 'Opus 5' },
  { id: 'claude-sonnet-5', name: 'Sonnet 5' },
];
const CREATED = makeTask({ id: 9, title: 'created' });
const EDITED = makeTask({ id: 5, display_id: 'QL5', title: 'Old title', prompt: 'old prompt', model: 'claude-sonnet-5' });

let api: FakeApi;
let onClose: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  sessionStorage.clear();
  let n = 0;
  URL.createObjectURL = vi.fn(() => `blob:img-${n++}`);
  URL.revokeObjectURL = vi.fn();
  onClose = vi.fn<() => void>();
  api = fakeApi({
    getModels: resolves(MODELS),
    createTask: resolves(CREATED),
    updateTask: resolves(EDITED),
    listTasks: resolves([]),
    getTaskStats: resolves({}),
  });
});

afterEach(() => {
  delete (URL as { createObjectURL?: unknown }).createObjectURL;
  delete (URL as { revokeObjectURL?: unknown }).revokeObjectURL;
});

function Form({ open = true, task = null }: { open?: boolean; task?: Task | null }) {
  return <TaskForm open={open} onClose={onClose} task={task} />;
}

async function show(task: Task | null = null) {
  const view = render(<Form task={task} />);
  await act(flush);
  return view;
}

const title = () => screen.getByLabelText<HTMLInputElement>('Title');
const prompt = () => screen.getByLabelText<HTMLTextAreaElement>('Prompt');
const model = () => screen.getByLabelText<HTMLSelectElement>('Model');
const backlog = () => screen.queryByRole<HTMLInputElement>('checkbox', { name: 'Add to backlog' });
const primary = () => document.querySelector<HTMLButtonElement>('[data-keyboard-submit]')!;
const toasts = () => ToastStore.getState().toasts.map((t) => [t.kind, t.title, t.message]);
const png = (name: string) => new File(['png'], name, { type: 'image/png' });
const setup = () => userEvent.setup({ applyAccept: false });

// The keys the daemon receives: a key present with undefined would still differ here.
const sent = (mock: FakeApi['createTask'] | FakeApi['updateTask']): TaskFields => {
  const call = mock.mock.calls[0];
  return call[call.length - 1] as TaskFields;
};

describe('TaskForm layout', () => {
  it('shows the new-task form with its texts and the fetched models', async () => {
    await show();
    expect(screen.getByRole('dialog').querySelector('.modal__title')?.textContent).toBe('Add Task');
    expect(title().placeholder).toBe('Task title');
    expect(prompt().placeholder).toBe('Instructions for the agent — name the repo(s) to work in... (paste images here)');
    expect(prompt().rows).toBe(6);
    const help = document.querySelector('.task-form__help')!;
    expect(help.textContent).toBe(
      'Effort defaults to level 3 — implement and verify. Add LOE: 1 (investigate), 2 (write the code), or 4 (validate end to end) anywhere above to pin it.',
    );
    expect([...help.querySelectorAll('code')].map((c) => c.textContent)).toEqual(['LOE: 1', '2', '4']);
    expect([...model().options].map((o) => [o.value, o.textContent])).toEqual([
      ['', 'Default (from config)'],
      ['claude-opus-5', 'Opus 5'],
      ['claude-sonnet-5', 'Sonnet 5'],
    ]);
    expect(screen.getByText('Drop images here, paste into the prompt, or click upload')).toBeTruthy();
    expect(backlog()).not.toBeNull();
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();
    expect(primary().textContent).toBe('Create');
    const chooser = screen.getByTestId<HTMLInputElement>('task-form-chooser');
    expect([chooser.accept, chooser.multiple]).toEqual(['image/*', true]);
  });

  it('fetches the models once and offers only the default when that fails', async () => {
    api.getModels.mockImplementation(rejects(new Error('down')));
    const view = await show();
    view.rerender(<Form open={false} />);
    view.rerender(<Form />);
    await act(flush);
    expect(api.getModels).toHaveBeenCalledTimes(1);
    expect([...model().options].map((o) => o.textContent)).toEqual(['Default (from config)']);
    expect(toasts()).toEqual([]);
  });

  it('keeps the primary button disabled while the title is blank', async () => {
    const user = setup();
    await show();
    expect(primary().disabled).toBe(true);
    await user.type(title(), '   ');
    expect(primary().disabled).toBe(true);
    await user.click(primary());
    expect(api.createTask).not.toHaveBeenCalled();
    await user.type(title(), 'x');
    expect(primary().disabled).toBe(false);
  });

  it('titles an edit by the label, fills it from the task and has no backlog box', async () => {
    await show(EDITED);
    expect(screen.getByRole('dialog').querySelector('.modal__title')?.textContent).toBe('Edit QL5');
    expect([title().value, prompt().value, model().value]).toEqual(['Old title', 'old prompt', 'claude-sonnet-5']);
    expect(backlog()).toBeNull();
    expect(primary().textContent).toBe('Save');
  });

  it('shows a model the daemon no longer lists as the one Save sends', async () => {
    const user = setup();
    await show({ ...EDITED, model: 'claude-retired-1' });
    expect(model().value).toBe('claude-retired-1');
    expect(model().selectedOptions[0].textContent).toBe('claude-retired-1');
    await user.click(primary());
    await act(flush);
    expect(sent(api.updateTask).model).toBe('claude-retired-1');
  });
});

describe('TaskForm draft', () => {
  it('keeps a new task across closing, reopening and a fresh form', async () => {
    const user = setup();
    const view = await show();
    await user.type(title(), 'Fix login');
    await user.type(prompt(), 'in repo a');
    await user.selectOptions(model(), 'claude-opus-5');
    await user.click(backlog()!);
    expect(JSON.parse(sessionStorage.getItem(DRAFT_KEY)!)).toEqual({
      title: 'Fix login',
      prompt: 'in repo a',
      model: 'claude-opus-5',
      backlog: true,
    });

    view.rerender(<Form open={false} />);
    view.rerender(<Form />);
    expect([title().value, prompt().value, model().value, backlog()!.checked]).toEqual([
      'Fix login',
      'in repo a',
      'claude-opus-5',
      true,
    ]);

    // As after a reload.
    view.unmount();
    await show();
    expect(title().value).toBe('Fix login');
  });

  it.each([
    ['not JSON', '{"title":'],
    ['not an object', '["a"]'],
    ['null', 'null'],
  ])('reads an unreadable draft (%s) as none', async (_name, raw) => {
    sessionStorage.setItem(DRAFT_KEY, raw);
    await show();
    expect([title().value, prompt().value, model().value, backlog()!.checked]).toEqual(['', '', '', false]);
  });

  it('reads missing keys as empty', async () => {
    sessionStorage.setItem(DRAFT_KEY, '{"title":"only a title","backlog":"yes"}');
    await show();
    expect([title().value, prompt().value, model().value, backlog()!.checked]).toEqual(['only a title', '', '', false]);
  });

  it('neither reads nor writes the draft while editing', async () => {
    const user = setup();
    const draft = JSON.stringify({ title: 'draft', prompt: '', model: '', backlog: false });
    sessionStorage.setItem(DRAFT_KEY, draft);
    const view = await show(EDITED);
    expect(title().value).toBe('Old title');
    await user.type(title(), ' more');
    view.rerender(<Form open={false} task={EDITED} />);
    expect(sessionStorage.getItem(DRAFT_KEY)).toBe(draft);
    view.rerender(<Form />);
    expect(title().value).toBe('draft');
  });

  it('works when storage refuses to write', async () => {
    const user = setup();
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    await show();
    await user.type(title(), 'ok');
    expect(title().value).toBe('ok');
    setItem.mockRestore();
  });
});

describe('TaskForm submit', () => {
  it.each<[string, Task | null, (user: ReturnType<typeof setup>) => Promise<void>, 'createTask' | 'updateTask', TaskFields]>([
    [
      'new with the default model: no model, no status, prompt as typed',
      null,
      async (user) => {
        await user.type(title(), '  Fix it  ');
        await user.type(prompt(), '  ');
      },
      'createTask',
      { title: 'Fix it', prompt: '  ' },
    ],
    [
      'new with a model and backlog ticked',
      null,
      async (user) => {
        await user.type(title(), 'Later');
        await user.selectOptions(model(), 'claude-sonnet-5');
        await user.click(backlog()!);
      },
      'createTask',
      { title: 'Later', prompt: '', model: 'claude-sonnet-5', status: 'backlog' },
    ],
    [
      'edit back to the default model: no model key',
      EDITED,
      async (user) => {
        await user.selectOptions(model(), '');
      },
      'updateTask',
      { title: 'Old title', prompt: 'old prompt' },
    ],
    [
      'edit keeping a model',
      EDITED,
      async (user) => {
        await user.clear(title());
        await user.type(title(), 'New title ');
      },
      'updateTask',
      { title: 'New title', prompt: 'old prompt', model: 'claude-sonnet-5' },
    ],
  ])('%s', async (_name, task, fill, method, expected) => {
    const user = setup();
    await show(task);
    await fill(user);
    await user.click(primary());
    await act(flush);
    expect(sent(api[method])).toStrictEqual(expected);
    if (method === 'updateTask') expect(api.updateTask.mock.calls[0][0]).toBe(5);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(toasts()).toEqual([]);
  });

  it('shows Saving... while creating and removes the draft only after success', async () => {
    const user = setup();
    const answer = deferred<Task>();
    api.createTask.mockImplementation(() => answer.promise);
    await show();
    await user.type(title(), 'Slow');
    await user.click(primary());
    expect(primary().textContent).toBe('Saving...');
    expect(primary().disabled).toBe(true);
    expect(sessionStorage.getItem(DRAFT_KEY)).not.toBeNull();
    answer.resolve(CREATED);
    await act(flush);
    expect(sessionStorage.getItem(DRAFT_KEY)).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('keeps the dialog, its contents and the draft when the create fails', async () => {
    const user = setup();
    api.createTask.mockImplementation(rejects(new ApiError(400, '{"error":"title is required"}')));
    await show();
    await user.type(title(), 'Broken');
    await user.click(primary());
    await act(flush);
    expect(toasts()).toEqual([['error', "Couldn't create task", 'title is required']]);
    expect(onClose).not.toHaveBeenCalled();
    expect([title().value, primary().textContent, primary().disabled]).toEqual(['Broken', 'Create', false]);
    expect(JSON.parse(sessionStorage.getItem(DRAFT_KEY)!).title).toBe('Broken');
  });

  it('keeps the dialog when a save fails', async () => {
    const user = setup();
    api.updateTask.mockImplementation(rejects(new Error('conflict')));
    await show(EDITED);
    await user.click(primary());
    await act(flush);
    expect(toasts()).toEqual([['error', "Couldn't save QL5", 'conflict']]);
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe('TaskForm images', () => {
  it('adds chosen, dropped and pasted images, ignores other files and removes by its button', async () => {
    const user = setup();
    await show();
    await user.upload(screen.getByTestId('task-form-chooser'), [png('a.png'), new File(['%PDF'], 'doc.pdf', { type: 'application/pdf' })]);
    expect(screen.getByText('1 file selected')).toBeTruthy();

    const drop = screen.getByTestId('task-form-drop');
    const dropped = { types: ['Files'], files: [png('b.png'), new File(['t'], 'n.txt', { type: 'text/plain' })], items: [] };
    fireEvent.dragOver(drop, { dataTransfer: dropped });
    expect(drop.classList.contains('task-form__drop--over')).toBe(true);
    fireEvent.dragLeave(drop, { dataTransfer: dropped });
    expect(drop.classList.contains('task-form__drop--over')).toBe(false);
    fireEvent.dragOver(drop, { dataTransfer: dropped });
    fireEvent.drop(drop, { dataTransfer: dropped });
    expect(drop.classList.contains('task-form__drop--over')).toBe(false);

    const pasted = png('c.png');
    const clipboard = {
      types: ['text/plain', 'Files'],
      files: [pasted],
      items: [
        { kind: 'string', type: 'text/plain', getAsFile: () => null },
        { kind: 'file', type: 'image/png', getAsFile: () => pasted },
      ],
      getData: () => 'text',
    };
    expect(fireEvent.paste(prompt(), { clipboardData: clipboard })).toBe(false);
    expect(screen.getByText('3 files selected')).toBeTruthy();
    expect([...document.querySelectorAll('.task-form__image img')].map((i) => i.getAttribute('src'))).toEqual([
      'blob:img-0',
      'blob:img-1',
      'blob:img-2',
    ]);

    await user.click(screen.getByRole('button', { name: 'Remove b.png' }));
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:img-1');
    expect([...document.querySelectorAll('.task-form__image-name')].map((n) => n.textContent)).toEqual(['a.png', 'c.png']);
    expect(screen.getByText('2 files selected')).toBeTruthy();
    // Nothing goes up before the form is submitted.
    expect(api.uploadAttachment).not.toHaveBeenCalled();
  });

  // The daemon's limit, known in the page: a file over it never becomes a chip.
  it.each<[string, (file: File, user: ReturnType<typeof setup>) => Promise<unknown>]>([
    ['chosen', (file, user) => user.upload(screen.getByTestId('task-form-chooser'), [file, png('ok.png')])],
    [
      'dropped',
      async (file) =>
        fireEvent.drop(screen.getByTestId('task-form-drop'), {
          dataTransfer: { types: ['Files'], files: [file, png('ok.png')], items: [] },
        }),
    ],
    [
      'pasted',
      async (file) =>
        fireEvent.paste(prompt(), { clipboardData: { types: ['Files'], files: [file, png('ok.png')], items: [] } }),
    ],
  ])('refuses an image over 10 MB when it is %s, and never uploads it', async (_, add) => {
    const user = setup();
    api.uploadAttachment.mockResolvedValue(makeAttachment({ id: 1, task_id: 9 }));
    await show();
    const huge = new File([new Uint8Array(10 * 1024 * 1024 + 1)], 'huge.png', { type: 'image/png' });
    await add(huge, user);
    expect(toasts()).toEqual([['error', "Couldn't upload huge.png", 'file too large (max 10 MB)']]);
    expect([...document.querySelectorAll('.task-form__image-name')].map((n) => n.textContent)).toEqual(['ok.png']);
    await user.type(title(), 'Task');
    await user.click(primary());
    await act(flush);
    expect(api.uploadAttachment.mock.calls.map((c) => c[1].name)).toEqual(['ok.png']);
  });

  it('takes an image of exactly 10 MB', async () => {
    await show();
    const limit = new File([new Uint8Array(10 * 1024 * 1024)], 'limit.png', { type: 'image/png' });
    await setup().upload(screen.getByTestId('task-form-chooser'), [limit]);
    expect(screen.getByText('1 file selected')).toBeTruthy();
    expect(toasts()).toEqual([]);
  });

  it('uploads the images side by side to the new task, then closes', async () => {
    const user = setup();
    const answers = [deferred<Attachment>(), deferred<Attachment>()];
    let i = 0;
    api.uploadAttachment.mockImplementation(() => answers[i++].promise);
    await show();
    await user.type(title(), 'With images');
    await user.upload(screen.getByTestId('task-form-chooser'), [png('a.png'), png('b.png')]);
    await user.click(primary());
    await act(flush);
    expect(api.uploadAttachment.mock.calls.map((c) => [c[0], c[1].name])).toEqual([
      [9, 'a.png'],
      [9, 'b.png'],
    ]);
    answers[1].resolve(makeAttachment({ id: 2, task_id: 9 }));
    await act(flush);
    expect(onClose).not.toHaveBeenCalled();
    answers[0].resolve(makeAttachment({ id: 1, task_id: 9 }));
    await act(flush);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes and names the failed images when an upload after the create fails', async () => {
    const user = setup();
    api.uploadAttachment.mockImplementation((_id, file) =>
      file.name === 'a.png'
        ? Promise.resolve(makeAttachment({ id: 1, task_id: 9 }))
        : Promise.reject(new ApiError(413, '{"error":"file too large (max 10 MB)"}')),
    );
    await show();
    await user.type(title(), 'Task');
    await user.upload(screen.getByTestId('task-form-chooser'), [png('a.png'), png('b.png'), png('c.png')]);
    await user.click(primary());
    await act(flush);
    expect(api.createTask).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(toasts()).toEqual([['error', "Couldn't upload b.png, c.png", 'file too large (max 10 MB)']]);
    expect(sessionStorage.getItem(DRAFT_KEY)).toBeNull();
  });

  it('stays open with only the failed images when an upload after a save fails', async () => {
    const user = setup();
    api.uploadAttachment.mockImplementation((_id, file) =>
      file.name === 'a.png' ? Promise.resolve(makeAttachment({ id: 1, task_id: 5 })) : Promise.reject(new Error('offline')),
    );
    await show(EDITED);
    await user.upload(screen.getByTestId('task-form-chooser'), [png('a.png'), png('b.png')]);
    await user.click(primary());
    await act(flush);
    expect(onClose).not.toHaveBeenCalled();
    expect(toasts()).toEqual([['error', "Couldn't upload b.png", 'offline']]);
    expect([...document.querySelectorAll('.task-form__image-name')].map((n) => n.textContent)).toEqual(['b.png']);
  });

  it('drops the images of an earlier opening', async () => {
    const user = setup();
    const view = await show();
    await user.upload(screen.getByTestId('task-form-chooser'), [png('a.png')]);
    view.rerender(<Form open={false} />);
    view.rerender(<Form />);
    expect(screen.getByText('Drop images here, paste into the prompt, or click upload')).toBeTruthy();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:img-0');
  });
});
