import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, test, vi } from 'vitest';
import type { Run, Task, TaskPR } from '../../../api/types';
import { theme } from '../../../lib/theme';
import { ConfigStore, TaskStore, UsageStore } from '../../../stores';
import { fakeApi, flush, makePR, makeRun, makeTask, resolves, type FakeApi } from '../../../test/fakeApi';
import { ToastStore } from '../../../ui/toasts';
import { TaskRow, type TaskRowProps } from './TaskRow';

// Counts badge renders, to see whether a row drew again.
const badgeRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock('../../../ui', async (importOriginal) => {
  const ui = await importOriginal<typeof import('../../../ui')>();
  return {
    ...ui,
    Badge: (props: Parameters<typeof ui.Badge>[0]) => {
      badgeRenders.count += 1;
      return ui.Badge(props);
    },
  };
});

let fake: FakeApi;
let onSelect: ReturnType<typeof vi.fn<(id: number) => void>>;

beforeEach(() => {
  badgeRenders.count = 0;
  onSelect = vi.fn<(id: number) => void>();
  fake = fakeApi({
    listTasks: () => Promise.resolve(TaskStore.getState().tasks),
    getTaskStats: resolves({}),
    changeTaskStatus: resolves({ status: 'ok' } as never),
  });
});

function show(task: Task, props: Partial<TaskRowProps> = {}) {
  TaskStore.setState({ tasks: [task] });
  return render(<TaskRow task={task} selected={false} onSelect={onSelect} {...props} />);
}

const rgb = (hex: string) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};
const row = () => document.querySelector('.taskrow') as HTMLElement;
const badges = () => [...row().querySelectorAll('.badge')].map((b) => b.textContent);
const buttonNames = () => within(row()).queryAllByRole('button').map((b) => b.textContent);
const dialog = () => within(screen.getByRole('dialog'));
const toastTitles = () => ToastStore.getState().toasts.map((t) => t.title);

describe('TaskRow', () => {
  it('selects on a row click but not from the handle, PR links or the action area', async () => {
    const user = userEvent.setup();
    show(makeTask({ id: 4, title: 'fix it', status: 'pr_created', latest_run_pr_url: 'https://git.example/o/app/pull/9' }));
    await user.click(screen.getByText('=', { selector: '.taskrow__handle' }));
    await user.click(screen.getByRole('link', { name: '#9' }));
    await user.click(row().querySelector('.taskrow__actions') as HTMLElement);
    expect(onSelect).not.toHaveBeenCalled();
    await user.click(screen.getByText('fix it'));
    expect(onSelect).toHaveBeenCalledWith(4);
  });

  it('marks the selected, focused and dragged row', () => {
    show(makeTask({ id: 1 }), { selected: true, focused: true, dragging: true });
    expect([...row().classList]).toEqual(['taskrow', 'taskrow--selected', 'taskrow--focused', 'taskrow--dragging']);
  });

  it('drags by the handle only when the list offers it, naming the task', () => {
    const handle = () => row().querySelector('.taskrow__handle') as HTMLElement;
    const { unmount } = show(makeTask({ id: 6 }));
    expect(handle().getAttribute('draggable')).toBeNull();
    unmount();
    const drag = { start: vi.fn(), end: vi.fn() };
    show(makeTask({ id: 6 }), { drag });
    expect(handle().getAttribute('draggable')).toBe('true');
    fireEvent.dragStart(handle());
    fireEvent.dragEnd(handle());
    expect(drag.start).toHaveBeenCalledWith(6, expect.anything());
    expect(drag.end).toHaveBeenCalledTimes(1);
    expect(onSelect).not.toHaveBeenCalled();
  });

  test.each([
    ['failed', true, ['Retry', 'Dismiss'], 'resumable'],
    ['paused', false, ['Resume'], 'queued'],
    ['backlog', false, ['Queue'], 'queued'],
  ])('a %s task (session %s) shows %j and its first button sends %s', async (status, hasSession, labels, target) => {
    const user = userEvent.setup();
    show(makeTask({ id: 3, status, has_session: hasSession }));
    for (const l of labels) expect(screen.getByRole('button', { name: l })).toBeTruthy();
    await user.click(screen.getByRole('button', { name: labels[0] }));
    await act(flush);
    expect(fake.changeTaskStatus).toHaveBeenCalledWith(3, target);
    expect(onSelect).not.toHaveBeenCalled();
  });

  it('moves through the menu and shows "Move..." again', async () => {
    const user = userEvent.setup();
    show(makeTask({ id: 5, status: 'failed', has_session: true }));
    const menu = screen.getByRole('combobox', { name: 'Move...' }) as HTMLSelectElement;
    expect([...menu.options].map((o) => o.text)).toEqual(['Move...', 'queued', 'backlog', 'paused', 'done']);
    expect(menu.options[0].disabled).toBe(true);
    await user.selectOptions(menu, 'backlog');
    await act(flush);
    expect(fake.changeTaskStatus).toHaveBeenCalledWith(5, 'backlog');
    expect(menu.value).toBe('');
    expect(onSelect).not.toHaveBeenCalled();
  });

  it('toasts a refused status change through the shared helper', async () => {
    const user = userEvent.setup();
    fake.changeTaskStatus.mockImplementation(() => Promise.reject(new Error('task is running')));
    show(makeTask({ id: 5, display_id: 'QL-5', status: 'queued' }));
    await user.click(screen.getByRole('button', { name: 'Pause' }));
    await act(flush);
    expect(toastTitles()).toEqual(["Couldn't change status of QL-5"]);
  });

  it('a running task: no quick buttons, menu or Del; Cancel confirms and cancels the active run', async () => {
    const user = userEvent.setup();
    const runs = [makeRun({ id: 21, task_id: 2, status: 'running' })];
    fake.listRuns.mockImplementation(resolves(runs));
    fake.cancelRun.mockImplementation(resolves(undefined as never));
    show(makeTask({ id: 2, display_id: 'QL-2', status: 'running', has_session: true }), { onEdit: vi.fn() });
    expect(buttonNames()).toEqual(['Cancel', 'Edit']);
    expect(screen.queryByRole('combobox')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('dialog', { name: 'Cancel run' })).toBeTruthy();
    expect(
      dialog().getByText(
        'Kill the active run for QL-2 now? The agent stops mid-work; the task stays resumable if it recorded a session.',
      ),
    ).toBeTruthy();
    await user.click(dialog().getByRole('button', { name: 'Cancel run' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(flush);
    expect(fake.cancelRun).toHaveBeenCalledWith(21);
    expect(onSelect).not.toHaveBeenCalled();
  });

  it('"Keep running" closes the dialog without cancelling', async () => {
    const user = userEvent.setup();
    show(makeTask({ id: 2, status: 'running' }));
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    await user.click(dialog().getByRole('button', { name: 'Keep running' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.listRuns).not.toHaveBeenCalled();
  });

  it('Run now confirms, launches and reads "Launching…" while the launch is in flight', async () => {
    const user = userEvent.setup();
    let finish!: () => void;
    fake.runTaskNow.mockImplementation(() => new Promise<never>((res) => (finish = () => res(undefined as never))));
    const task = makeTask({ id: 8, display_id: 'QL-8', status: 'queued' });
    show(task);
    await user.click(screen.getByRole('button', { name: 'Run now' }));
    expect(screen.getByRole('dialog', { name: 'Run now' })).toBeTruthy();
    expect(dialog().getByText('Launch QL-8 immediately, ahead of the queue?')).toBeTruthy();
    await user.click(dialog().getByRole('button', { name: 'Run now' }));
    expect(fake.runTaskNow).toHaveBeenCalledWith(8);
    const busy = screen.getByRole('button', { name: 'Launching…' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await act(async () => {
      finish();
      await flush();
    });
    expect(screen.getByRole('button', { name: 'Run now' })).toBeTruthy();
    expect(toastTitles()).toEqual(['QL-8 launched']);
  });

  it('Del confirms with the label and title, then deletes', async () => {
    const user = userEvent.setup();
    fake.deleteTask.mockImplementation(resolves(undefined as never));
    show(makeTask({ id: 6, display_id: '', title: 'old idea', status: 'backlog' }));
    await user.click(screen.getByRole('button', { name: 'Del' }));
    expect(screen.getByRole('dialog', { name: 'Delete task' })).toBeTruthy();
    expect(dialog().getByText('Delete QL6 — old idea? Its runs and comments go with it.')).toBeTruthy();
    await user.click(dialog().getByRole('button', { name: 'Delete' }));
    await act(flush);
    expect(fake.deleteTask).toHaveBeenCalledWith(6);
  });

  test.each([
    ['failed', 'failed', ['failed']],
    ['queued', 'failed', ['queued', 'failed']],
    ['done', 'succeeded', ['done']],
    ['pr_created', 'succeeded', ['pr_created']],
    ['paused', undefined, ['paused']],
  ])('status %s with latest run %s shows badges %j', (status, latest, expected) => {
    show(makeTask({ id: 1, status, latest_run_status: latest }));
    expect(badges()).toEqual(expected);
  });

  it('a pr_created task with an unprobed run address shows one amber "#" link on a chip', () => {
    show(makeTask({ id: 1, status: 'pr_created', latest_run_pr_url: 'https://git.example/o/app/pull/42' }));
    const link = screen.getByRole('link', { name: '#42' });
    expect(link.getAttribute('href')).toBe('https://git.example/o/app/pull/42');
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    expect(link.style.color).toBe(rgb(theme.amber));
    expect(link.classList).toContain('taskrow__pr--review');
    expect(link.getAttribute('title')).toBe('state unknown — not probed yet — https://git.example/o/app/pull/42');
    expect(screen.getAllByRole('link')).toHaveLength(1);
  });

  it('PR links elsewhere: state colours, "PR" fallback in dim, no anchor for other schemes', () => {
    const pr = (id: number, fields: Partial<TaskPR>) => makePR({ id, ...fields });
    show(
      makeTask({
        id: 1,
        status: 'done',
        prs: [
          pr(1, { repo: 'o/app', pr_url: 'https://git.example/o/app/pull/3', pr_state: 'MERGED' }),
          pr(2, { pr_url: 'https://git.example/o/lib/merge_requests' }),
          pr(3, { repo: 'o/evil', pr_url: 'javascript:alert(1)', pr_state: 'OPEN' }),
        ],
      }),
    );
    const merged = screen.getByRole('link', { name: 'app #3' });
    expect(merged.style.color).toBe(rgb(theme.merged));
    expect(screen.getByRole('link', { name: 'PR' }).style.color).toBe(rgb(theme.dim));
    const evil = screen.getByText('evil');
    expect(evil.tagName).toBe('SPAN');
    expect(evil.getAttribute('href')).toBeNull();
  });

  it('shows the stats line only with runs', () => {
    const task = makeTask({ id: 1 });
    TaskStore.setState({
      stats: { '1': { task_id: 1, runs: 0, cost_usd: 0, lines_added: 0, lines_removed: 0, duration_sec: 0, model: '' } },
    });
    const { unmount } = show(task);
    expect(row().querySelector('.taskrow__stats')).toBeNull();
    unmount();
    TaskStore.setState({
      stats: { '1': { task_id: 1, runs: 1, cost_usd: 0.004, lines_added: 12, lines_removed: 3, duration_sec: 3900, model: '' } },
    });
    show(task);
    const stats = [...row().querySelectorAll('.taskrow__stats span')].map((s) => [s.textContent, s.getAttribute('title')]);
    expect(stats).toEqual([
      ['<$0.01', 'Total cost'],
      ['+12 -3', 'Lines changed'],
      ['1h 5m', 'Total wall-clock time'],
      ['1 run', 'Number of runs'],
    ]);
  });

  it('shows the forecast only for a task that is not running', () => {
    const forecast = { task_id: 1, action: 'wait', reason_code: 'weekly_backoff', reason: 'weekly backoff' };
    const { unmount } = show(makeTask({ id: 1, status: 'queued' }), { forecast });
    expect(screen.getByText('weekly backoff')).toBeTruthy();
    unmount();
    show(makeTask({ id: 1, status: 'running' }), { forecast });
    expect(screen.queryByText('weekly backoff')).toBeNull();
  });

  it('checks out, reads "…" meanwhile, and marks the task from the reloaded configuration', async () => {
    const user = userEvent.setup();
    let answer!: () => void;
    fake.checkoutTask.mockImplementation(
      () => new Promise((res) => (answer = () => res([{ repo: 'app', branch: 'ql/x', path: '/a', status: 'checked_out', detail: '' }]))),
    );
    fake.getConfig.mockImplementation(resolves({ checked_out_task_id: '9' }));
    ConfigStore.setState({ config: { checked_out_task_id: '3' } });
    show(makeTask({ id: 9, status: 'pr_created', latest_run_pr_url: 'https://git.example/o/app/pull/1' }));
    expect(screen.queryByText('✓ Checked out')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Checkout' }));
    expect((screen.getByRole('button', { name: '…' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      answer();
      await flush();
    });
    expect(screen.getByRole('button', { name: 'Checkout' })).toBeTruthy();
    expect(screen.getByText('✓ Checked out')).toBeTruthy();
    expect(toastTitles()).toEqual(['Checked out 1 branch']);
    expect(onSelect).not.toHaveBeenCalled();
  });

  it('offers no Checkout without pull requests and Run now only for queued and resumable', () => {
    show(makeTask({ id: 1, status: 'resumable', has_session: true }));
    expect(buttonNames()).toEqual(['Run now', 'Pause', 'Del']);
  });

  describe('the running badge opens the active run log', () => {
    const renderRunLog = (run: Run, close: () => void) => (
      <button type="button" onClick={close}>
        log of run {run.id}
      </button>
    );

    test.each([
      {
        name: 'the run named by the status record',
        entry: 31,
        answers: [[makeRun({ id: 30, task_id: 2, status: 'running' }), makeRun({ id: 31, task_id: 2, status: 'resuming' })]],
        opened: 31,
      },
      {
        name: 'the first active run when the named run is not listed',
        entry: 99,
        answers: [[makeRun({ id: 30, task_id: 2, status: 'failed' }), makeRun({ id: 31, task_id: 2, status: 'starting' })]],
        opened: 31,
      },
      {
        name: 'a second listing when the status record lacks the task',
        entry: null,
        answers: [[makeRun({ id: 40, task_id: 2, status: 'running' })]],
        opened: 40,
      },
      {
        name: 'nothing when the named run is not listed and none is active',
        entry: 99,
        answers: [[makeRun({ id: 30, task_id: 2, status: 'failed' })], [makeRun({ id: 30, task_id: 2, status: 'failed' })]],
        opened: null,
      },
    ])('$name', async ({ entry, answers, opened }) => {
      const user = userEvent.setup();
      for (const a of answers) fake.listRuns.mockImplementationOnce(resolves(a));
      UsageStore.setState({
        status: {
          running_runs: entry === null ? [] : [{ run_id: entry, task_id: 2, title: '', attempt: 1, started_at: '' }],
        } as never,
      });
      show(makeTask({ id: 2, status: 'running' }), { renderRunLog });
      await user.click(screen.getByText('running', { selector: '.badge' }));
      await act(async () => {
        await flush();
        await flush();
      });
      expect(fake.listRuns).toHaveBeenCalledTimes(answers.length);
      expect(fake.listRuns).toHaveBeenCalledWith({ taskId: 2, limit: 10 });
      if (opened === null) expect(screen.queryByText(/log of run/)).toBeNull();
      else {
        await user.click(screen.getByText(`log of run ${opened}`));
        expect(screen.queryByText(/log of run/)).toBeNull();
      }
      expect(onSelect).not.toHaveBeenCalled();
    });

    it('a failed lookup opens and reports nothing', async () => {
      const user = userEvent.setup();
      fake.listRuns.mockImplementation(() => Promise.reject(new Error('offline')));
      show(makeTask({ id: 2, status: 'running' }), { renderRunLog });
      await user.click(screen.getByText('running', { selector: '.badge' }));
      await act(flush);
      expect(screen.queryByText(/log of run/)).toBeNull();
      expect(toastTitles()).toEqual([]);
    });
  });

  it('does not draw again for the same task record and an equal forecast', () => {
    const task = makeTask({ id: 1, status: 'queued' });
    const forecast = { task_id: 1, action: 'wait', reason_code: 'ready', reason: 'next up' };
    const { rerender } = show(task, { forecast });
    const drawn = badgeRenders.count;
    rerender(<TaskRow task={task} selected={false} onSelect={onSelect} forecast={{ ...forecast }} />);
    expect(badgeRenders.count).toBe(drawn);
    rerender(<TaskRow task={{ ...task, title: 'renamed' }} selected={false} onSelect={onSelect} forecast={forecast} />);
    expect(badgeRenders.count).toBeGreaterThan(drawn);
    expect(screen.getByText('renamed')).toBeTruthy();
  });
});
