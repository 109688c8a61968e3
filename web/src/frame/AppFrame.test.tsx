import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../App';
import { ApiError } from '../api/client';
import { TaskStore } from '../stores';
import { FakeEventSource } from '../test/fakeEventSource';
import { flush, makeTask, resolves, rejects } from '../test/fakeApi';
import { ToastStore } from '../ui/toasts';
import { openDialogCount } from '../ui/dialogStack';
import { submitKeyCap } from './ShortcutHelp';
import { TourStore } from '../tour/store';
import { frameApi } from './testFixture';

const TASKS = [
  makeTask({ id: 1, title: 'first', status: 'queued' }),
  makeTask({ id: 2, title: 'waits for you', status: 'awaiting_human' }),
  makeTask({ id: 3, title: 'finished', status: 'done' }),
  makeTask({ id: 4, title: 'third active', status: 'running' }),
];

beforeEach(() => {
  // shouldAdvanceTime: RTL's async wrapper waits on a real-looking setTimeout(0).
  vi.useFakeTimers({ shouldAdvanceTime: true });
  TourStore.setState(TourStore.getInitialState(), true);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function renderFrame() {
  const user = userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) });
  const view = render(<App />);
  await act(flush);
  return { user, ...view };
}

const currentTab = () => document.querySelector('.frame-tabs__tab--current')?.textContent;
const focusedRow = () => document.querySelector('.taskrow--focused .taskrow__title')?.textContent ?? null;
const rowTitles = () => [...document.querySelectorAll('.taskrow__title')].map((el) => el.textContent);

describe('start-up', () => {
  it('loads once the daemon is ready, connects, and refreshes requests on focus and visibility', async () => {
    const fake = frameApi({ tasks: TASKS });
    const { unmount } = await renderFrame();
    for (const name of ['listRequests', 'getUsage', 'getStatus', 'listTasks', 'getConfig'] as const) {
      expect(fake[name]).toHaveBeenCalled();
    }
    expect(fake.listRequests).toHaveBeenCalledWith('pending');
    expect(FakeEventSource.instances).toHaveLength(1);
    expect(rowTitles()).toEqual(['first', 'waits for you', 'third active']);

    fake.listRequests.mockClear();
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(fake.listRequests).toHaveBeenCalledTimes(1);
    const visibility = vi.spyOn(document, 'visibilityState', 'get');
    visibility.mockReturnValue('hidden');
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    expect(fake.listRequests).toHaveBeenCalledTimes(1);
    visibility.mockReturnValue('visible');
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    expect(fake.listRequests).toHaveBeenCalledTimes(2);
    visibility.mockRestore();

    unmount();
    expect(FakeEventSource.latest()?.closed).toBe(true);
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(fake.listRequests).toHaveBeenCalledTimes(2);
  });
});

describe('keys over the page', () => {
  it('j/k walk the shown rows and Enter opens the outlined one (awaiting_human under active)', async () => {
    frameApi({ tasks: TASKS });
    const { user } = await renderFrame();
    await user.keyboard('j');
    expect(focusedRow()).toBe('first');
    await user.keyboard('jj');
    expect(focusedRow()).toBe('third active');
    await user.keyboard('j');
    expect(focusedRow()).toBe('third active');
    await user.keyboard('k');
    expect(focusedRow()).toBe('waits for you');
    await user.keyboard('{Enter}');
    expect(TaskStore.getState().selectedTask?.id).toBe(2);
    expect(await screen.findByText('← BACK')).toBeTruthy();
    // Escape leaves the task page
    await user.keyboard('{Escape}');
    expect(TaskStore.getState().selectedTask).toBeNull();
  });

  it('a filter key re-filters the rows and drops the focus; the TASKS tab resets to active', async () => {
    frameApi({ tasks: TASKS });
    const { user } = await renderFrame();
    await user.keyboard('jj');
    await user.keyboard('c');
    expect(TaskStore.getState().filter).toBe('completed');
    expect(rowTitles()).toEqual(['finished']);
    expect(focusedRow()).toBeNull();
    await user.keyboard('j{Enter}');
    expect(TaskStore.getState().selectedTask?.id).toBe(3);
    await user.keyboard('1');
    expect(TaskStore.getState().selectedTask).toBeNull();
    expect(TaskStore.getState().filter).toBe('active');
  });

  it('on RUNS, j/k/Enter and a/c/f do nothing while digits, n and ? work', async () => {
    frameApi({ tasks: TASKS });
    const { user } = await renderFrame();
    await user.keyboard('2');
    expect(currentTab()).toBe('RUNS');
    expect(document.querySelector('[data-tour="runs-panel"]')).not.toBeNull();
    await user.keyboard('jk{Enter}c');
    expect(TaskStore.getState().filter).toBe('active');
    expect(TaskStore.getState().selectedTask).toBeNull();
    await user.keyboard('?');
    expect(screen.getByText('Keyboard Shortcuts')).toBeTruthy();
    await user.keyboard('?');
    expect(screen.queryByText('Keyboard Shortcuts')).toBeNull();
    await user.keyboard('3');
    expect(currentTab()).toBe('USAGE');
    expect(document.querySelector('[data-tour="usage-panel"]')).not.toBeNull();
    await user.keyboard('n');
    expect(currentTab()).toBe('TASKS');
  });

  it('keys typed into a field stay there', async () => {
    frameApi({ tasks: TASKS });
    const { user } = await renderFrame();
    const field = document.createElement('input');
    document.body.append(field);
    await user.click(field);
    await user.keyboard('2jn?');
    expect(field.value).toBe('2jn?');
    expect(currentTab()).toBe('TASKS');
    expect(focusedRow()).toBeNull();
    expect(screen.queryByText('Keyboard Shortcuts')).toBeNull();
    field.remove();
  });

  it('q/d/x/b change the selected task through the store, a refusal ends in a toast', async () => {
    const fake = frameApi(
      { tasks: TASKS },
      { changeTaskStatus: rejects(new ApiError(409, '{"error":"cannot change status of a running task"}')) },
    );
    const { user } = await renderFrame();
    await user.keyboard('jjj{Enter}');
    expect(TaskStore.getState().selectedTask?.id).toBe(4);
    await user.keyboard('d');
    await act(flush);
    expect(fake.changeTaskStatus).toHaveBeenCalledWith(4, 'done');
    const toast = ToastStore.getState().toasts.at(-1);
    expect(toast).toMatchObject({
      kind: 'error',
      title: "Couldn't change status of QL4",
      message: 'cannot change status of a running task',
    });
  });

  it('a Modal on the stack blocks n and digits; Escape closes only the dialog', async () => {
    const fake = frameApi({ tasks: TASKS }, { runTaskNow: resolves(undefined) });
    const { user } = await renderFrame();
    await user.keyboard('j{Enter}r');
    const dialog = screen.getByRole('dialog', { name: 'Run now' });
    expect(within(dialog).getByText('Launch QL1 immediately, ahead of the queue?')).toBeTruthy();
    expect(openDialogCount()).toBe(1);

    await user.keyboard('n3q');
    expect(currentTab()).toBe('TASKS');
    expect(TaskStore.getState().selectedTask?.id).toBe(1);
    expect(fake.changeTaskStatus).not.toHaveBeenCalled();

    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog', { name: 'Run now' })).toBeNull();
    expect(TaskStore.getState().selectedTask?.id).toBe(1);
    expect(fake.runTaskNow).not.toHaveBeenCalled();

    await user.keyboard('r');
    await user.click(within(screen.getByRole('dialog', { name: 'Run now' })).getByRole('button', { name: 'Run now' }));
    await act(flush);
    expect(fake.runTaskNow).toHaveBeenCalledWith(1);
    expect(screen.queryByRole('dialog', { name: 'Run now' })).toBeNull();
  });

  it('Cmd+Enter clicks the marked submit button, also from a field', async () => {
    frameApi({ tasks: TASKS });
    const { user } = await renderFrame();
    const form = document.createElement('div');
    const field = document.createElement('textarea');
    const submit = document.createElement('button');
    submit.setAttribute('data-keyboard-submit', '');
    const clicked = vi.fn();
    submit.addEventListener('click', clicked);
    form.append(field, submit);
    document.body.append(form);
    await user.click(field);
    await user.keyboard('{Meta>}{Enter}{/Meta}');
    expect(clicked).toHaveBeenCalledTimes(1);
    await user.keyboard('{Control>}{Enter}{/Control}');
    expect(clicked).toHaveBeenCalledTimes(2);
    form.remove();
  });
});

describe('shortcut help', () => {
  it('names the submit key of the platform', () => {
    const cases: [string, string][] = [
      ['MacIntel', '⌘ Enter'],
      ['macOS', '⌘ Enter'],
      ['iPad', '⌘ Enter'],
      ['Linux x86_64', 'Ctrl+Enter'],
      ['Linux', 'Ctrl+Enter'],
      ['Win32', 'Ctrl+Enter'],
      ['', 'Ctrl+Enter'],
    ];
    expect(cases.map(([platform]) => [platform, submitKeyCap(platform)])).toEqual(cases);
  });

  it('lists every group and key, is no dialog on the stack, and closes by backdrop, × and Escape', async () => {
    frameApi();
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('Linux x86_64');
    const { user } = await renderFrame();
    await user.keyboard('?');
    expect(openDialogCount()).toBe(0);
    const groups = [...document.querySelectorAll('.shortcut-help__group')].map((g) => [
      g.querySelector('.shortcut-help__group-title')?.textContent,
      [...g.querySelectorAll('.shortcut-help__row')].map((r) => r.textContent),
    ]);
    expect(groups).toEqual([
      ['NAVIGATION', ['j / ↓Next task', 'k / ↑Previous task', 'EnterOpen task', 'EscGo back / close', '1-4Switch tabs']],
      ['ACTIONS', ['nNew task', 'Ctrl+EnterSubmit form', 'rRun now (in detail)']],
      ['FILTERS', ['aActive', 'cCompleted', 'fFailed']],
      ['STATUS (IN DETAIL)', ['qQueue', 'dDone', 'xDismiss', 'bBacklog']],
    ]);
    expect(document.querySelector('.shortcut-help__foot')?.textContent).toBe('Press ? to toggle');

    await user.keyboard('{Escape}');
    expect(screen.queryByText('Keyboard Shortcuts')).toBeNull();
    await user.keyboard('?');
    await user.click(screen.getByRole('button', { name: '×' }));
    expect(screen.queryByText('Keyboard Shortcuts')).toBeNull();
    await user.keyboard('?');
    await user.click(screen.getByText('NAVIGATION'));
    expect(screen.getByText('Keyboard Shortcuts')).toBeTruthy();
    await user.click(document.querySelector('.shortcut-help')!);
    expect(screen.queryByText('Keyboard Shortcuts')).toBeNull();
  });
});

describe('header', () => {
  it.each([
    ['copied', true, { kind: 'success', title: 'Copied support@quorlane.invalid' }],
    ['refused', false, { kind: 'error', title: "Couldn't copy email" }],
  ] as const)('Help copies the support address (%s)', async (_name, works, toast) => {
    frameApi();
    const { user } = await renderFrame();
    const writeText = vi.fn(() => (works ? Promise.resolve() : Promise.reject(new Error('denied'))));
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const help = screen.getByRole('button', { name: 'Help' });
    expect(help.getAttribute('title')).toBe('Copy support@quorlane.invalid');
    await user.click(help);
    await act(flush);
    expect(writeText).toHaveBeenCalledWith('support@quorlane.invalid');
    expect(ToastStore.getState().toasts.at(-1)).toMatchObject(toast);
  });

  it('the bars and the word follow the usage reading', async () => {
    frameApi({
      usage: {
        five_hour_util: 100.2,
        seven_day_util: 41.6,
        scoped_weekly: [{ model: 'claude-opus-4-20250514', percent: 12.5 }],
      },
    });
    await renderFrame();
    expect(document.querySelector<HTMLElement>('.frame-header__brand')?.style.color).toBe('rgb(239, 68, 68)');
    expect(document.querySelector('.burn-bar')?.classList.contains('burn-bar--maxed')).toBe(true);
    expect(document.querySelector('.burn-bar__figure')?.textContent).toBe('100%');
    expect(document.querySelector('.burn-bar__countdown')?.textContent).toBe('--');
    // no seven-day reset time: neither weekly text
    expect(document.querySelector('.burn-bar__weekly')).toBeNull();
    expect(document.querySelector('.weekly-bar__resets')).toBeNull();
    const rows = [...document.querySelectorAll('.weekly-bar__row')].map((r) => r.textContent);
    expect(rows).toEqual(['7D42%', 'opus-413%']);
  });

  it('with reset times, the countdown and the weekly texts show', async () => {
    vi.setSystemTime(new Date('2026-03-02T09:00:00Z'));
    frameApi({
      usage: {
        five_hour_util: 10,
        five_hour_resets_at: '2026-03-02T10:04:03Z',
        seven_day_resets_at: '2026-03-04T14:00:00Z',
      },
    });
    await renderFrame();
    expect(document.querySelector('.burn-bar__countdown')?.textContent).toBe('1h 4m 3s');
    const weekly = document.querySelector('.burn-bar__weekly');
    expect(weekly?.textContent).toMatch(/^\(weekly resets at \w{3} \d{1,2}(:\d\d)?[ap]m · 2d 5h\)$/);
    expect(weekly?.getAttribute('title')).toMatch(/^7-day window resets \w{3} \d{1,2}(:\d\d)?[ap]m \(in 2d 5h\)$/);
    expect(document.querySelector('.weekly-bar__resets')?.textContent).toBe('RESETS IN 2d 5h');
    act(() => void vi.advanceTimersByTime(1000));
    expect(document.querySelector('.burn-bar__countdown')?.textContent).toBe('1h 4m 2s');
  });
});
