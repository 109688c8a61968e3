import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, test, vi } from 'vitest';
import { ApiError, type ListRunsQuery } from '../../../api/client';
import type { Run, Task, TaskPR, TaskStats } from '../../../api/types';
import { theme } from '../../../lib/theme';
import { ConfigStore, RequestStore, RunStore, TaskStore } from '../../../stores';
import { deferred, fakeApi, flush, makePR, makeRun, makeTask, rejects, resolves, type FakeApi } from '../../../test/fakeApi';
import { ToastStore } from '../../../ui/toasts';
import { TaskDetail } from './TaskDetail';

// The panels of the neighbouring folders load their own data; here only what
// the page hands them matters.
vi.mock('../requests', () => ({
  RequestPanel: ({ taskId, waiting, onAnswered }: { taskId: number; waiting: boolean; onAnswered?: () => void }) => (
    <div data-testid="requests" data-task={taskId} data-waiting={String(waiting)}>
      <button type="button" onClick={onAnswered}>
        answer request
      </button>
    </div>
  ),
}));
vi.mock('../comments', () => ({
  CommentThread: ({ taskId, running, refreshKey }: { taskId: number; running: boolean; refreshKey: string }) => (
    <div data-testid="comments" data-task={taskId} data-running={String(running)} data-key={refreshKey} />
  ),
  AttachmentsPanel: ({ taskId }: { taskId: number }) => <div data-testid="attachments" data-task={taskId} />,
}));

let fake: FakeApi;
// What the runs table (limit 50) and the log lookups (limit 10) get.
let tableRuns: Run[];
let latestTen: Run[];
const onBack = vi.fn();
const onEdit = vi.fn();

beforeEach(() => {
  tableRuns = [];
  latestTen = [];
  onBack.mockReset();
  onEdit.mockReset();
  fake = fakeApi({
    listRuns: (q?: ListRunsQuery) => Promise.resolve(q?.limit === 10 ? latestTen : tableRuns),
    getRunEvents: resolves([]),
    getRunLog: resolves(''),
    listTasks: () => Promise.resolve(TaskStore.getState().tasks),
    getTaskStats: () => Promise.resolve(TaskStore.getState().stats),
    changeTaskStatus: resolves({ status: 'ok' } as never),
  });
});

async function show(task: Task, stats?: TaskStats, runId?: number) {
  TaskStore.setState({ tasks: [task], stats: stats ? { [String(task.id)]: stats } : {} });
  TaskStore.getState().selectTask(task, runId);
  const view = render(<TaskDetail task={task} onBack={onBack} onEdit={onEdit} />);
  await act(flush);
  return view;
}

const rgb = (hex: string) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};
const page = () => document.querySelector('.taskdetail') as HTMLElement;
const header = () => page().querySelector('.taskdetail__header') as HTMLElement;
const headings = () => [...page().querySelectorAll('.taskdetail__heading')].map((h) => h.textContent);
const moveOptions = () =>
  [...within(header()).getByRole('combobox', { name: 'Move...' }).querySelectorAll('option')]
    .slice(1)
    .map((o) => o.textContent);
const dialogTitle = () => screen.queryByRole('dialog')?.querySelector('.modal__title')?.textContent ?? null;
const toasts = () => ToastStore.getState().toasts.map(({ kind, title, message }) => ({ kind, title, message }));

const numbered = makePR({ id: 1, task_id: 5, repo: 'o/app', branch: 'ql/fix', pr_url: 'https://git.example/o/app/pull/9', pr_state: 'MERGED' });
// No number in the address and no repository: every place shows its fallback.
const bare = makePR({ id: 2, task_id: 5, pr_url: 'https://git.example/o/app/compare/x' });

describe('TaskDetail in review', () => {
  const task = makeTask({ id: 5, status: 'pr_created', has_session: true, prs: [numbered, bare], prompt: 'do it', summary: 'did it' });

  it('shows the banner and the closing strip, no quick buttons and no strip under the header', async () => {
    await show(task, { task_id: 5, runs: 2, cost_usd: 1, lines_added: 1, lines_removed: 0, duration_sec: 60, model: '' });
    const banner = page().querySelector('.taskdetail__review') as HTMLElement;
    expect(page().firstElementChild).toBe(banner);
    expect(banner.style.background).toBe(rgb(theme.rust));
    expect(within(banner).getByText('Ready for Review')).toBeTruthy();
    expect(within(banner).getAllByRole('link').map((a) => a.textContent)).toEqual(['app #9 ↗', 'View PR ↗']);
    // The banner's "Done" is the only one: the header has no quick buttons.
    expect(screen.getAllByRole('button', { name: 'Done' })).toHaveLength(1);
    expect(within(banner).getByRole('button', { name: 'Done' })).toBeTruthy();
    expect(moveOptions()).toEqual(['queued', 'backlog', 'paused', 'done', 'dismissed', 'failed', 'resumable']);
    expect(within(header()).getAllByRole('link').map((a) => a.textContent)).toEqual(['app #9', 'PR']);

    const strips = [...page().querySelectorAll('.taskdetail__pr-strip')];
    expect(strips).toHaveLength(1);
    expect(strips[0].closest('.taskdetail__closing')).not.toBeNull();
    expect(within(strips[0] as HTMLElement).getAllByRole('link').map((a) => a.textContent)).toEqual([
      'app #9 ↗',
      'Review PR ↗',
    ]);
    // The closing strip's buttons carry no tooltips; the list's do.
    const closing = page().querySelector('.taskdetail__closing') as HTMLElement;
    expect(within(closing).getByRole('button', { name: 'Refresh status' }).title).toBe('');
    expect(within(closing).getByRole('button', { name: 'Checkout' }).title).toBe('');
    expect(screen.getAllByRole('button', { name: 'Refresh status' })[0].title).toBe("Ask gh for each PR's current state");
    expect(screen.getAllByRole('button', { name: 'Checkout' })[0].title).toBe(
      'Check these branches out in your local clones under base_code_dir',
    );
  });

  it('keeps the sections in order', async () => {
    await show(task, { task_id: 5, runs: 2, cost_usd: 1, lines_added: 1, lines_removed: 0, duration_sec: 60, model: '' });
    expect(headings()).toEqual(['SUMMARY', 'PROMPT', 'STATS', 'PULL REQUESTS', 'RUNS', 'COMMENTS', 'ATTACHMENTS']);
    const order = [
      '.taskdetail__review',
      '[data-testid="requests"]',
      '.taskdetail__header',
      '.taskdetail__pr-rows',
      '.runs-table',
      '[data-testid="comments"]',
      '.taskdetail__closing',
      '[data-testid="attachments"]',
    ].map((sel) => page().querySelector(sel) as Element);
    for (let i = 1; i < order.length; i++) {
      expect(order[i - 1].compareDocumentPosition(order[i]) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    }
  });

  it('lists each pull request as one link with repository, branch, state and label', async () => {
    await show(task);
    const rows = [...page().querySelectorAll('.taskdetail__pr-row')] as HTMLAnchorElement[];
    expect(rows.map((r) => [...r.children].map((c) => c.textContent))).toEqual([
      ['o/app', 'ql/fix', 'merged', 'app #9 ↗'],
      ['—', '—', '—', 'View PR ↗'],
    ]);
    expect((rows[0].querySelector('.taskdetail__pr-state') as HTMLElement).style.color).toBe(rgb(theme.merged));
    expect((rows[1].querySelector('.taskdetail__pr-label') as HTMLElement).style.color).toBe(rgb(theme.amber));
  });

  it('opens every pull request in a new window with its state as tooltip', async () => {
    await show(task);
    const links = [...page().querySelectorAll('a')];
    // Banner, header, list and closing strip; no strip under the header in review.
    expect(links).toHaveLength(2 * 4);
    for (const a of links) {
      expect(a.target).toBe('_blank');
      expect(a.rel).toBe('noopener noreferrer');
      expect([numbered.pr_url, bare.pr_url]).toContain(a.getAttribute('href'));
    }
    expect(links.filter((a) => a.title === `o/app merged — ${numbered.pr_url}`)).toHaveLength(4);
    expect(links.filter((a) => a.title === `state unknown — not probed yet — ${bare.pr_url}`)).toHaveLength(4);
  });

  it('shows an address that is not http(s) as text', async () => {
    await show(makeTask({ id: 5, status: 'pr_created', prs: [makePR({ id: 3, pr_url: 'javascript:alert(1)' })] }));
    expect(page().querySelectorAll('a')).toHaveLength(0);
    expect(screen.getAllByText('View PR ↗').length).toBeGreaterThan(0);
  });
});

describe('the review comment', () => {
  const task = makeTask({ id: 5, status: 'pr_created' });
  const field = () => screen.getByPlaceholderText('Leave a comment...') as HTMLInputElement;

  it('offers Send only for non-blank text and posts trimmed text on Enter', async () => {
    const user = userEvent.setup();
    fake.createComment.mockImplementation(resolves({} as never));
    await show(task);
    expect(screen.queryByRole('button', { name: 'Send' })).toBeNull();
    await user.type(field(), '   ');
    expect(screen.queryByRole('button', { name: 'Send' })).toBeNull();
    await user.type(field(), ' looks good {Shift>}{Enter}{/Shift}');
    expect(fake.createComment).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Send' })).toBeTruthy();
    const lists = fake.listTasks.mock.calls.length;
    await user.type(field(), '{Enter}');
    await act(flush);
    expect(fake.createComment).toHaveBeenCalledExactlyOnceWith(5, 'looks good');
    expect(field().value).toBe('');
    expect(fake.listTasks.mock.calls.length).toBe(lists + 1);
  });

  it('posts once at a time and keeps the text when the post fails', async () => {
    const user = userEvent.setup();
    const answer = deferred<never>();
    fake.createComment.mockImplementation(() => answer.promise);
    await show(task);
    await user.type(field(), 'again{Enter}{Enter}');
    await user.click(screen.getByRole('button', { name: 'Send' }));
    expect(fake.createComment).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Done' })).toHaveProperty('disabled', true);
    await act(async () => {
      answer.reject(new ApiError(500, 'boom'));
      await flush();
    });
    expect(field().value).toBe('again');
    expect(toasts()).toEqual([{ kind: 'error', title: "Couldn't post comment", message: 'boom' }]);
    expect(screen.getByRole('button', { name: 'Done' })).toHaveProperty('disabled', false);
  });

  test.each([
    ['after a failed comment', rejects(new ApiError(500, 'no')), 'ship it', [{ kind: 'error', title: "Couldn't post comment", message: 'no' }]],
    ['after a posted comment', resolves({} as never), 'ship it', []],
    ['without a comment', rejects(new Error('unexpected')), '  ', []],
  ])('"Done" sets the status %s', async (_name, answer, text, shown) => {
    const user = userEvent.setup();
    fake.createComment.mockImplementation(answer);
    await show(task);
    await user.type(field(), text);
    await user.click(screen.getByRole('button', { name: 'Done' }));
    await act(flush);
    if (text.trim()) expect(fake.createComment).toHaveBeenCalledWith(5, 'ship it');
    else expect(fake.createComment).not.toHaveBeenCalled();
    expect(fake.changeTaskStatus).toHaveBeenCalledExactlyOnceWith(5, 'done');
    expect(toasts()).toEqual(shown);
  });

  it('starts another task\'s page afresh', async () => {
    const user = userEvent.setup();
    const view = await show(task);
    await user.type(field(), 'half a thought');
    const other = makeTask({ id: 6, status: 'pr_created' });
    TaskStore.getState().selectTask(other);
    view.rerender(<TaskDetail task={other} onBack={onBack} onEdit={onEdit} />);
    expect(field().value).toBe('');
    expect(header().textContent).toContain('QL6');
  });
});

describe('TaskDetail pull-request strip', () => {
  it('shows the wide buttons under the header of a queued task, "Open PR" for a bare address', async () => {
    await show(makeTask({ id: 5, status: 'queued', latest_run_pr_url: 'https://git.example/o/app/compare/x' }));
    expect(page().querySelector('.taskdetail__review')).toBeNull();
    const strip = header().nextElementSibling as HTMLElement;
    expect(strip.className).toBe('taskdetail__pr-strip');
    const button = within(strip).getByRole('link');
    expect(button.textContent).toBe('Open PR ↗');
    expect(button.style.background).toBe(rgb(theme.amber));
    expect(screen.getByRole('button', { name: 'Run now' })).toBeTruthy();
  });

  test.each([
    ['MERGED', false, 'merged'],
    ['CLOSED', false, 'danger'],
    ['OPEN', true, 'warm'],
    ['OPEN', false, 'sage'],
    ['', false, 'amber'],
  ] as const)('fills a %s PR (draft %s) with %s', async (state, draft, token) => {
    const pr = makePR({ id: 1, pr_url: 'https://git.example/o/app/pull/3', pr_state: state, pr_is_draft: draft });
    await show(makeTask({ id: 5, status: 'failed', prs: [pr] }));
    const strip = header().nextElementSibling as HTMLElement;
    expect(within(strip).getByRole('link').style.background).toBe(rgb(theme[token]));
  });

  it('has no strip, list or closing strip without pull requests', async () => {
    await show(makeTask({ id: 5, status: 'queued' }));
    expect(page().querySelector('.taskdetail__pr-strip')).toBeNull();
    expect(page().querySelector('.taskdetail__closing')).toBeNull();
    expect(headings()).toEqual(['RUNS', 'COMMENTS', 'ATTACHMENTS']);
  });
});

describe('refreshing pull-request states', () => {
  const task = makeTask({ id: 5, status: 'done', prs: [numbered] });

  it('probes, refetches the tasks and shows "Probing…" on both buttons meanwhile', async () => {
    const user = userEvent.setup();
    const answer = deferred<TaskPR[]>();
    fake.refreshTaskPRs.mockImplementation(() => answer.promise);
    await show(task);
    const lists = fake.listTasks.mock.calls.length;
    await user.click(screen.getAllByRole('button', { name: 'Refresh status' })[1]);
    const probing = screen.getAllByRole('button', { name: 'Probing…' });
    expect(probing).toHaveLength(2);
    expect(probing.every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await act(async () => {
      answer.resolve([]);
      await flush();
    });
    expect(fake.refreshTaskPRs).toHaveBeenCalledWith(5);
    expect(fake.listTasks.mock.calls.length).toBe(lists + 1);
    expect(screen.getAllByRole('button', { name: 'Refresh status' })).toHaveLength(2);
  });

  it('reports a failure with the daemon text', async () => {
    const user = userEvent.setup();
    fake.refreshTaskPRs.mockImplementation(rejects(new ApiError(502, '{"error":"gh is not installed"}')));
    await show(task);
    await user.click(screen.getAllByRole('button', { name: 'Refresh status' })[0]);
    await act(flush);
    expect(toasts()).toEqual([{ kind: 'error', title: "Couldn't refresh PR status", message: 'gh is not installed' }]);
    expect(screen.getAllByRole('button', { name: 'Refresh status' })[0]).toHaveProperty('disabled', false);
  });

  it('checks out with "Checking out…" meanwhile and shows the mark after the reload', async () => {
    const user = userEvent.setup();
    const answer = deferred<never[]>();
    fake.checkoutTask.mockImplementation(() => answer.promise);
    fake.getConfig.mockImplementation(resolves({ checked_out_task_id: '5' }));
    ConfigStore.setState({ config: { checked_out_task_id: '4' } });
    await show(task);
    expect(screen.queryByText('✓ Checked out')).toBeNull();
    await user.click(screen.getAllByRole('button', { name: 'Checkout' })[0]);
    expect(screen.getAllByRole('button', { name: 'Checking out…' })).toHaveLength(2);
    await act(async () => {
      answer.resolve([]);
      await flush();
    });
    expect(fake.checkoutTask).toHaveBeenCalledWith(5);
    expect(within(header()).getByText('✓ Checked out')).toBeTruthy();
  });
});

describe('TaskDetail text sections', () => {
  it('leaves out STATS at 0 runs and SUMMARY and PROMPT without text', async () => {
    await show(makeTask({ id: 5, repo_path: '/src/app' }), {
      task_id: 5,
      runs: 0,
      cost_usd: 0,
      lines_added: 0,
      lines_removed: 0,
      duration_sec: 0,
      model: '',
    });
    expect(headings()).toEqual(['RUNS', 'COMMENTS', 'ATTACHMENTS']);
    expect(page().querySelector('.taskdetail__info')?.textContent).toBe('Repo /src/appSession no');
  });

  it('shows stats, summary and the prompt with its line breaks', async () => {
    await show(makeTask({ id: 5, summary: 'Fixed the parser.', prompt: 'line one\n  line two', has_session: true }), {
      task_id: 5,
      runs: 3,
      cost_usd: 1.254,
      lines_added: 12,
      lines_removed: 3,
      duration_sec: 3900,
      model: 'opus',
    });
    expect([...page().querySelectorAll('.taskdetail__stats > span')].map((s) => s.textContent)).toEqual([
      'Cost $1.25',
      'Lines +12 -3',
      'Time 1h 5m',
      'Runs 3',
      'Model opus',
    ]);
    expect(screen.getByText('Fixed the parser.').tagName).toBe('P');
    expect(page().querySelector('pre')?.textContent).toBe('line one\n  line two');
    expect(page().querySelector('.taskdetail__info')?.textContent).toBe('Session yes');
  });
});

describe('TaskDetail header', () => {
  it('goes back and edits', async () => {
    const user = userEvent.setup();
    await show(makeTask({ id: 5, status: 'backlog', title: 'Tidy up' }));
    expect(header().textContent).toContain('QL5');
    expect(header().textContent).toContain('Tidy up');
    await user.click(screen.getByRole('button', { name: '← BACK' }));
    await user.click(screen.getByRole('button', { name: 'Edit' }));
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(onEdit).toHaveBeenCalledWith(5);
    // Quick buttons are on outside review.
    expect(within(header()).getByRole('button', { name: 'Queue' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Run now' })).toBeNull();
  });

  it('asks before running now and runs on confirm', async () => {
    const user = userEvent.setup();
    const launch = deferred<never>();
    fake.runTaskNow.mockImplementation(() => launch.promise);
    await show(makeTask({ id: 5, display_id: 'APP-5', status: 'resumable' }));
    await user.click(screen.getByRole('button', { name: 'Run now' }));
    const dialog = within(screen.getByRole('dialog'));
    expect(dialogTitle()).toBe('Run now');
    expect(dialog.getByText('Launch APP-5 immediately, ahead of the queue?')).toBeTruthy();
    expect(dialog.getByRole('button', { name: 'Cancel' })).toBeTruthy();
    expect(dialog.getByRole('button', { name: 'Run now' }).className).not.toContain('btn--danger');
    await user.click(dialog.getByRole('button', { name: 'Run now' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.runTaskNow).toHaveBeenCalledWith(5);
    const busy = screen.getByRole('button', { name: 'Launching…' });
    expect(busy).toHaveProperty('disabled', true);
    await act(async () => {
      launch.resolve(undefined as never);
      await flush();
    });
    expect(screen.getByRole('button', { name: 'Run now' })).toBeTruthy();
  });

  it('passes the waiting flag to the request panel and rekeys the thread on answers and revisions', async () => {
    const user = userEvent.setup();
    await show(makeTask({ id: 5, status: 'awaiting_human' }));
    expect(screen.getByTestId('requests').dataset.waiting).toBe('true');
    const key = () => screen.getByTestId('comments').dataset.key;
    const seen = [key()];
    await user.click(screen.getByRole('button', { name: 'answer request' }));
    seen.push(key());
    act(() => RequestStore.setState((s) => ({ revision: s.revision + 1 })));
    seen.push(key());
    expect(new Set(seen).size).toBe(3);
    expect(screen.getByTestId('comments').dataset.running).toBe('false');
  });
});

describe('the running task', () => {
  const task = makeTask({ id: 5, status: 'running' });
  const active = makeRun({ id: 12, task_id: 5, status: 'running' });

  it('without loaded runs shows no "Cancel run"; its badge opens the first active of the latest ten', async () => {
    const user = userEvent.setup();
    latestTen = [makeRun({ id: 14, task_id: 5, status: 'failed' }), active, makeRun({ id: 11, task_id: 5, status: 'running' })];
    await show(task);
    expect(screen.queryByRole('button', { name: 'Cancel run' })).toBeNull();
    expect(screen.getByTestId('comments').dataset.running).toBe('true');
    await user.click(within(header()).getByText('running'));
    await act(flush);
    expect(fake.listRuns).toHaveBeenCalledWith({ taskId: 5, limit: 10 });
    expect(dialogTitle()).toMatch(/^Run #12 Log/);
  });

  it('opens nothing when none of the latest ten is active', async () => {
    const user = userEvent.setup();
    latestTen = [makeRun({ id: 14, task_id: 5, status: 'failed' })];
    await show(task);
    await user.click(within(header()).getByText('running'));
    await act(flush);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('ignores another task\'s runs left in the store', async () => {
    RunStore.setState({ runs: [makeRun({ id: 30, task_id: 8, status: 'running' })] });
    const answer = deferred<Run[]>();
    fake.listRuns.mockImplementation(() => answer.promise);
    await show(task);
    expect(screen.queryByRole('button', { name: 'Cancel run' })).toBeNull();
  });

  it('with the active run loaded opens it from the badge and cancels it after a destructive confirmation', async () => {
    const user = userEvent.setup();
    tableRuns = [active];
    fake.cancelRun.mockImplementation(resolves(undefined as never));
    await show(task);
    await user.click(within(header()).getByText('running'));
    expect(dialogTitle()).toMatch(/^Run #12 Log/);
    expect(fake.listRuns).not.toHaveBeenCalledWith({ taskId: 5, limit: 10 });
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();

    await user.click(within(header()).getByRole('button', { name: 'Cancel run' }));
    let dialog = within(screen.getByRole('dialog'));
    expect(dialogTitle()).toBe('Cancel run');
    expect(
      dialog.getByText(
        'Kill run #12 now? The agent stops mid-work; the task stays resumable if it recorded a session.',
      ),
    ).toBeTruthy();
    await user.click(dialog.getByRole('button', { name: 'Keep running' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.cancelRun).not.toHaveBeenCalled();

    await user.click(within(header()).getByRole('button', { name: 'Cancel run' }));
    dialog = within(screen.getByRole('dialog'));
    const confirm = dialog.getByRole('button', { name: 'Cancel run' });
    expect(confirm.className).toContain('btn--danger');
    const tableLoads = fake.listRuns.mock.calls.length;
    await user.click(confirm);
    await act(flush);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.cancelRun).toHaveBeenCalledWith(12);
    expect(fake.listRuns.mock.calls.length).toBe(tableLoads + 1);
    expect(fake.listRuns).toHaveBeenLastCalledWith({ limit: 50, taskId: 5 });
  });
});

describe('arriving from an active agent chip', () => {
  test.each([
    ['the chosen run', 11, [makeRun({ id: 12, task_id: 5, status: 'running' }), makeRun({ id: 11, task_id: 5 })], 11],
    ['the first active run when the chosen one is gone', 9, [makeRun({ id: 13, task_id: 5 }), makeRun({ id: 12, task_id: 5, status: 'running' })], 12],
    ['nothing when neither is there', 9, [makeRun({ id: 13, task_id: 5 })], null],
  ])('opens %s', async (_name, runId, list, opened) => {
    latestTen = list;
    await show(makeTask({ id: 5, status: 'running' }), undefined, runId);
    expect(TaskStore.getState().pendingLogRunId).toBeNull();
    expect(fake.listRuns).toHaveBeenCalledWith({ taskId: 5, limit: 10 });
    if (opened === null) expect(screen.queryByRole('dialog')).toBeNull();
    else expect(dialogTitle()).toMatch(new RegExp(`^Run #${opened} Log`));
  });

  it('opens the log once: back and reopening the page does not', async () => {
    const user = userEvent.setup();
    latestTen = [makeRun({ id: 12, task_id: 5, status: 'running' })];
    const task = makeTask({ id: 5, status: 'running' });
    const first = await show(task, undefined, 12);
    expect(dialogTitle()).toMatch(/^Run #12 Log/);
    await user.keyboard('{Escape}');
    first.unmount();
    fake.listRuns.mockClear();

    TaskStore.getState().selectTask(null);
    await show(task);
    expect(fake.listRuns).not.toHaveBeenCalledWith({ taskId: 5, limit: 10 });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
