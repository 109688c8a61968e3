import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../api/client';
import type { Run, RunResume } from '../../api/types';
import { copyToClipboard } from '../../lib/clipboard';
import { formatClockTime } from '../../lib/format';
import { RunStore, TaskStore } from '../../stores';
import { deferred, fakeApi, flush, makeRun, makeTask, resolves, type FakeApi } from '../../test/fakeApi';
import { ToastStore } from '../../ui';
import { RunsTable } from './RunsTable';

vi.mock('../../lib/clipboard', () => ({ copyToClipboard: vi.fn() }));
const copy = vi.mocked(copyToClipboard);

const NOW = Date.UTC(2026, 0, 5, 10, 0, 0);
// Shown in the local zone, whatever the machine's is.
const NINE = formatClockTime('2026-01-05T09:00:00Z', NOW);

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, shouldAdvanceTime: true });
  copy.mockReset();
});
afterEach(() => {
  vi.useRealTimers();
});

function install(runs: Run[], more: Parameters<typeof fakeApi>[0] = {}): FakeApi {
  return fakeApi({ listRuns: resolves(runs), getRunEvents: resolves([]), ...more });
}

async function show(taskId?: number) {
  const view = render(<RunsTable taskId={taskId} />);
  await act(flush);
  return view;
}

const rowCells = () =>
  [...document.querySelectorAll('.runs-table__row:not(.runs-table__row--head)')].map((row) =>
    [...row.children].map((cell) => cell.textContent),
  );

const toasts = () => ToastStore.getState().toasts.map((t) => [t.kind, t.title, t.message]);

describe('RunsTable cells', () => {
  it.each<[string, Partial<Run>, string]>([
    ['no start', { started_at: '', status: 'running' }, '-'],
    ['unreadable start', { started_at: 'yesterday', ended_at: '2026-01-05T09:10:00Z' }, '-'],
    ['start and end', { started_at: '2026-01-05T09:00:00Z', ended_at: '2026-01-05T09:05:07Z' }, '5m 7s'],
    ['unreadable end', { started_at: '2026-01-05T09:00:00Z', ended_at: 'later' }, '-'],
    ['running, no end', { started_at: '2026-01-05T08:30:00Z', status: 'running' }, '1h 30m'],
    ['resuming, no end', { started_at: '2026-01-05T09:59:30Z', status: 'resuming' }, '30s'],
    ['errored, no end', { started_at: '2026-01-05T09:00:00Z', status: 'errored' }, '-'],
    ['succeeded, no end', { started_at: '2026-01-05T09:00:00Z', status: 'succeeded' }, '-'],
  ])('Dur with %s is %s', async (_name, fields, dur) => {
    install([makeRun({ id: 1, task_id: 1, ...fields })]);
    await show();
    expect(document.querySelector('.runs-table__dur')?.textContent).toBe(dur);
  });

  it('draws the header and each row, newest first as given, with titles, cost and the cancel mark', async () => {
    TaskStore.setState({ tasks: [makeTask({ id: 7, title: 'Fix the parser' })] });
    const api = install([
      makeRun({ id: 12, task_id: 7, status: 'running', cost_usd: 0.12345, num_turns: 4 }),
      makeRun({ id: 11, task_id: 99, status: 'succeeded', cost_usd: 0, ended_at: '2026-01-05T09:00:42Z' }),
    ]);
    await show();
    expect(api.listRuns).toHaveBeenCalledWith({ limit: 50, taskId: undefined });
    const head = document.querySelector('.runs-table__row--head');
    expect([...(head?.children ?? [])].map((c) => c.textContent)).toEqual([
      'ID',
      'Task',
      'Status',
      'Started',
      'Cost',
      'Turns',
      'Dur',
      '',
    ]);
    expect(rowCells()).toEqual([
      ['12', 'Fix the parser', 'running', NINE, '$0.1235', '4', '1h 0m', '✕'],
      ['11', 'Task #99', 'succeeded', NINE, '$0.0000', '0', '42s', ''],
    ]);
    expect(screen.getByTitle('Cancel run #12')).toBeTruthy();
    expect(document.querySelector('.runs-table__status--amber')?.textContent).toBe('running');
    expect(document.querySelector('.runs-table__status--sage')?.textContent).toBe('succeeded');
  });

  it('shows a spinner while loading, then "No runs found" for an empty list, and fetches again for another task', async () => {
    const answer = deferred<Run[]>();
    const api = fakeApi({ listRuns: () => answer.promise });
    const view = render(<RunsTable taskId={3} />);
    expect(document.querySelector('.spinner')).not.toBeNull();
    answer.resolve([]);
    await act(flush);
    expect(document.querySelector('.spinner')).toBeNull();
    expect(screen.getByText('No runs found')).toBeTruthy();
    expect(api.listRuns).toHaveBeenLastCalledWith({ limit: 50, taskId: 3 });
    view.rerender(<RunsTable taskId={4} />);
    await act(flush);
    expect(api.listRuns).toHaveBeenLastCalledWith({ limit: 50, taskId: 4 });
    expect(api.listRuns).toHaveBeenCalledTimes(2);
  });
});

describe('RunsTable cancel', () => {
  it('"✕" opens the confirmation without the log; confirming cancels and refetches the list', async () => {
    const api = install([makeRun({ id: 5, task_id: 2, status: 'running' })], { cancelRun: resolves(undefined) });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await show(2);
    await user.click(screen.getByTitle('Cancel run #5'));
    const confirm = screen.getByRole('dialog');
    expect(within(confirm).getByText('Cancel run', { selector: 'h2' })).toBeTruthy();
    expect(confirm.textContent).toContain(
      'Kill run #5 now? The agent stops mid-work; the task stays resumable if it recorded a session.',
    );
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(api.getRunEvents).not.toHaveBeenCalled();

    await user.click(within(confirm).getByRole('button', { name: 'Cancel run' }));
    await act(flush);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(api.cancelRun).toHaveBeenCalledWith(5);
    expect(api.listRuns).toHaveBeenCalledTimes(2);
    expect(api.listRuns).toHaveBeenLastCalledWith({ limit: 50, taskId: 2 });
    expect(toasts()).toEqual([]);
  });

  it('"Keep running" closes without cancelling; a refused cancel raises the error toast', async () => {
    const api = install([makeRun({ id: 5, task_id: 2, status: 'running' })], {
      cancelRun: () => Promise.reject(new ApiError(409, 'run is not active')),
    });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await show();
    await user.click(screen.getByTitle('Cancel run #5'));
    await user.click(screen.getByRole('button', { name: 'Keep running' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(api.cancelRun).not.toHaveBeenCalled();

    await user.click(screen.getByTitle('Cancel run #5'));
    await user.click(screen.getByRole('button', { name: 'Cancel run' }));
    await act(flush);
    expect(api.cancelRun).toHaveBeenCalledWith(5);
    expect(toasts()).toEqual([['error', "Couldn't cancel run #5", 'run is not active']]);
  });

  it('the log dialog\'s "Cancel" opens the same confirmation', async () => {
    const api = install([makeRun({ id: 8, task_id: 2, status: 'starting' })], { cancelRun: resolves(undefined) });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await show();
    await user.click(screen.getByText('8'));
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    await user.click(screen.getByRole('button', { name: 'Cancel run' }));
    await act(flush);
    expect(api.cancelRun).toHaveBeenCalledWith(8);
  });
});

describe('RunsTable log dialog', () => {
  it.each<[string, Partial<Run>, string]>([
    ['with a start', { started_at: '2026-01-05T09:00:00Z' }, `Run #3 Log — started ${NINE}`],
    ['without a start', { started_at: '' }, 'Run #3 Log'],
  ])('titles the dialog %s', async (_name, fields, title) => {
    install([makeRun({ id: 3, task_id: 1, ...fields })]);
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await show();
    await user.click(screen.getByText('3'));
    expect(screen.getByRole('dialog', { name: title })).toBeTruthy();
  });

  it('offers the buttons the run has, and a PR link only for web addresses', async () => {
    install([
      makeRun({ id: 1, task_id: 1, status: 'running', session_id: 's-1', pr_url: 'https://github.com/o/r/pull/2' }),
      makeRun({ id: 2, task_id: 1, status: 'errored', pr_url: 'javascript:alert(1)' }),
    ]);
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await show();

    await user.click(screen.getByText('1', { selector: '.runs-table__id' }));
    let dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('button', { name: 'Cancel' })).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: 'Copy resume cmd' }).title).toBe(
      'Copy the shell command that reattaches to session s-1',
    );
    const link = within(dialog).getByRole('link', { name: 'View PR' });
    expect(link.getAttribute('href')).toBe('https://github.com/o/r/pull/2');
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    await user.click(within(dialog).getByRole('button', { name: '×' }));

    await user.click(screen.getByText('2', { selector: '.runs-table__id' }));
    dialog = screen.getByRole('dialog');
    expect(within(dialog).queryByRole('button', { name: 'Cancel' })).toBeNull();
    expect(within(dialog).queryByRole('button', { name: 'Copy resume cmd' })).toBeNull();
    expect(within(dialog).queryByRole('link')).toBeNull();
    expect(dialog.textContent).toContain('javascript:alert(1)');
  });

  it('stays open as "Run Log" without buttons once the run leaves the list', async () => {
    const api = install([makeRun({ id: 4, task_id: 1, status: 'running', session_id: 's' })]);
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await show();
    await user.click(screen.getByText('4', { selector: '.runs-table__id' }));
    api.listRuns.mockImplementation(resolves([]));
    await act(() => RunStore.getState().fetchRuns(undefined));
    const dialog = screen.getByRole('dialog', { name: 'Run Log' });
    expect(within(dialog).queryAllByRole('button', { name: /Cancel|Copy/ })).toEqual([]);
    // No longer live: no polling.
    const calls = api.getRunEvents.mock.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(9000));
    expect(api.getRunEvents.mock.calls.length).toBe(calls);
  });
});

describe('RunsTable resume copy', () => {
  async function openAndCopy(api: FakeApi) {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await show();
    await user.click(screen.getByText('6', { selector: '.runs-table__id' }));
    await user.click(screen.getByRole('button', { name: 'Copy resume cmd' }));
    await act(flush);
    expect(api.getRunResume).toHaveBeenCalledWith(6);
  }
  const run = makeRun({ id: 6, task_id: 1, session_id: 'sess-6' });
  const resumeAnswer = (command: string) =>
    resolves({ run_id: 6, session_id: 'sess-6', worktree_path: '/w', claude_config_dir: '', command });

  it('copies the command and says so', async () => {
    copy.mockResolvedValue(true);
    const api = install([run], { getRunResume: resumeAnswer('cd /w && claude --resume sess-6') });
    await openAndCopy(api);
    expect(copy).toHaveBeenCalledWith('cd /w && claude --resume sess-6');
    expect(toasts()).toEqual([['success', 'Resume command copied', 'cd /w && claude --resume sess-6']]);
  });

  it('shows the command in an error toast when the clipboard refuses', async () => {
    copy.mockResolvedValue(false);
    const api = install([run], { getRunResume: resumeAnswer('claude --resume sess-6') });
    await openAndCopy(api);
    expect(toasts()).toEqual([['error', "Couldn't reach the clipboard", 'claude --resume sess-6']]);
  });

  it('copies nothing for an empty command', async () => {
    const api = install([run], { getRunResume: resumeAnswer('') });
    await openAndCopy(api);
    expect(copy).not.toHaveBeenCalled();
    expect(toasts()).toEqual([
      ['info', 'Run #6 has no session', 'It never reported a session id, so there is nothing to resume.'],
    ]);
  });

  it('raises an error toast for a failed request', async () => {
    const api = install([run], { getRunResume: () => Promise.reject(new ApiError(404, 'run not found')) });
    await openAndCopy(api);
    expect(copy).not.toHaveBeenCalled();
    expect(toasts()).toEqual([['error', "Couldn't build a resume command for run #6", 'run not found']]);
  });

  it('reads "Copying…" and is disabled while under way', async () => {
    const answer = deferred<RunResume>();
    copy.mockResolvedValue(true);
    install([run], { getRunResume: () => answer.promise });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await show();
    await user.click(screen.getByText('6', { selector: '.runs-table__id' }));
    await user.click(screen.getByRole('button', { name: 'Copy resume cmd' }));
    const busy = screen.getByRole('button', { name: 'Copying…' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    answer.resolve({ run_id: 6, session_id: 'sess-6', worktree_path: '', claude_config_dir: '', command: 'x' });
    await act(flush);
    expect((screen.getByRole('button', { name: 'Copy resume cmd' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
