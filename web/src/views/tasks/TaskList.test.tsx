import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HumanRequest, Task, TaskFilter } from '../../api/types';
import { ConfigStore, RequestStore, TaskStore, UsageStore } from '../../stores';
import {
  deferred,
  fakeApi,
  flush,
  makeComment,
  makePR,
  makeRequest,
  makeRun,
  makeStatus,
  makeTask,
  rejects,
  resolves,
  type FakeApi,
} from '../../test/fakeApi';
import { ToastStore } from '../../ui/toasts';
import { TaskList } from './TaskList';

// Counts badge renders: one per drawn row.
const badgeRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock('../../ui', async (importOriginal) => {
  const ui = await importOriginal<typeof import('../../ui')>();
  return {
    ...ui,
    Badge: (props: Parameters<typeof ui.Badge>[0]) => {
      badgeRenders.count += 1;
      return ui.Badge(props);
    },
  };
});

// The page, the form, the log dialog and the request body are other views: stand-ins that
// show what the list handed them.
vi.mock('./detail', () => ({
  TaskDetail: ({ task, onBack, onEdit }: { task: Task; onBack: () => void; onEdit: (id: number) => void }) => (
    <div className="fake-detail">
      <span>page of {task.title}</span>
      <button type="button" onClick={onBack}>
        page back
      </button>
      <button type="button" onClick={() => onEdit(task.id)}>
        page edit
      </button>
    </div>
  ),
}));
vi.mock('./form', () => ({
  TaskForm: ({ open, onClose, task }: { open: boolean; onClose: () => void; task: Task | null }) =>
    open ? (
      <div className="fake-form">
        <span className="fake-form__task">{task ? task.title : 'new task'}</span>
        <button type="button" onClick={onClose}>
          close form
        </button>
      </div>
    ) : null,
}));
vi.mock('../runs/RunLogDialog', () => ({
  RunLogDialog: ({ run, onClose }: { run: { id: number } | null; onClose: () => void }) =>
    run ? (
      <div className="fake-log">
        log of run {run.id}
        <button type="button" onClick={onClose}>
          close log
        </button>
      </div>
    ) : null,
}));
vi.mock('./requests', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./requests')>()),
  RequestBody: ({ request }: { request: HumanRequest }) => <div className="fake-request-body">body of {request.title}</div>,
}));

const TASKS: Task[] = [
  makeTask({ id: 1, title: 'queued one', status: 'queued' }),
  makeTask({ id: 2, title: 'needs an answer', status: 'awaiting_human', display_id: '' }),
  makeTask({ id: 3, title: 'in review', status: 'pr_created' }),
];

let fake: FakeApi;

function install(tasks: Task[], more: Parameters<typeof fakeApi>[0] = {}) {
  fake = fakeApi({
    listTasks: () => Promise.resolve(tasks),
    getTaskStats: resolves({}),
    listComments: resolves([]),
    ...more,
  });
  return fake;
}

beforeEach(() => {
  badgeRenders.count = 0;
  install(TASKS);
});

afterEach(() => {
  vi.useRealTimers();
});

async function show(focusIndex = -1, addRequested = 0) {
  const view = render(<TaskList addRequested={addRequested} focusIndex={focusIndex} />);
  await act(flush);
  return view;
}

const rowTitles = () => [...document.querySelectorAll('.taskrow .taskrow__title')].map((r) => r.textContent);
const rowIds = () => [...document.querySelectorAll('.taskrow')].map((r) => Number(r.getAttribute('data-task-id')));
const rowOf = (id: number) => document.querySelector(`.taskrow[data-task-id="${id}"]`) as HTMLElement;
const formTask = () => document.querySelector('.fake-form__task')?.textContent ?? null;

const status = makeStatus;

describe('TaskList rows and filters', () => {
  it('fetches on first display and draws a task row per shown task', async () => {
    await show();
    expect(fake.listTasks).toHaveBeenCalledTimes(1);
    expect(rowTitles()).toEqual(['queued one', 'needs an answer']);
    // the label falls back to "QL" and the id
    expect(rowOf(2).querySelector('.taskrow__label')?.textContent).toBe('QL2');
    expect(document.querySelector('[data-tour="task-list"]')).not.toBeNull();
    expect(document.querySelector('[data-tour="add-task"]')?.textContent).toContain('+ Add');
  });

  it('has the six filters, the current one pressed; a click filters', async () => {
    const user = userEvent.setup();
    await show();
    const filters = () =>
      [...document.querySelectorAll('.task-filters__filter')].map((b) => [b.textContent, b.getAttribute('aria-pressed')]);
    expect(filters()).toEqual([
      ['Active', 'true'],
      ['Backlog', 'false'],
      ['Completed', 'false'],
      ['Dismissed', 'false'],
      ['Failed', 'false'],
      ['All', 'false'],
    ]);
    await user.click(screen.getByRole('button', { name: 'All' }));
    expect(TaskStore.getState().filter).toBe('all');
    expect(filters()[5]).toEqual(['All', 'true']);
    expect(rowTitles()).toContain('in review');
  });

  it.each([
    ['active', 'No active tasks'],
    ['backlog', 'No backlog tasks'],
    ['completed', 'No completed tasks'],
    ['dismissed', 'No dismissed tasks'],
    ['failed', 'No failed tasks'],
    ['all', 'No tasks yet'],
  ] as const)('an empty %s list reads "%s"', async (filter, text) => {
    install([]);
    act(() => TaskStore.getState().setFilter(filter));
    await show();
    expect(document.querySelector('.task-list__empty')?.textContent).toBe(text);
    expect(rowTitles()).toEqual([]);
  });

  it('outlines the row at the focus index', async () => {
    const { rerender } = await show(1);
    const focused = () => document.querySelector('.taskrow--focused .taskrow__title')?.textContent;
    expect(focused()).toBe('needs an answer');
    rerender(<TaskList addRequested={0} focusIndex={0} />);
    expect(focused()).toBe('queued one');
    rerender(<TaskList addRequested={0} focusIndex={-1} />);
    expect(document.querySelector('.taskrow--focused')).toBeNull();
  });

  it('gives each row the last forecast entry of its task', async () => {
    UsageStore.setState({
      status: status({
        forecast: [
          { task_id: 1, action: 'wait', reason_code: 'weekly_backoff', reason: 'older reason' },
          { task_id: 2, action: 'launch', reason_code: 'ready', reason: 'ready to go' },
          { task_id: 1, action: 'wait', reason_code: 'attempt_cap', reason: 'newest reason' },
        ],
      }),
    });
    await show();
    expect(rowOf(1).querySelector('.forecast-badge')?.textContent).toBe('newest reason');
    expect(rowOf(2).querySelector('.forecast-badge')?.textContent).toBe('ready to go');
  });

  it('a new list redraws only the rows whose task changed', async () => {
    await show();
    expect(badgeRenders.count).toBe(2);
    const [first, second, third] = TaskStore.getState().tasks;
    act(() => TaskStore.getState().applyTasks([first, { ...second, title: 'answered' }, third]));
    expect(rowTitles()).toEqual(['queued one', 'answered']);
    expect(badgeRenders.count).toBe(3);
  });

  it('the running badge opens the run log dialog; closing forgets it', async () => {
    const user = userEvent.setup();
    install([makeTask({ id: 7, title: 'busy', status: 'running' })], {
      listRuns: resolves([makeRun({ id: 41, task_id: 7, status: 'running' })]),
    });
    UsageStore.setState({
      status: status({ running_runs: [{ run_id: 41, task_id: 7, title: 'busy', attempt: 1, started_at: '' }] }),
    });
    await show();
    await user.click(within(rowOf(7)).getByText('running'));
    expect((await screen.findByText('log of run 41')).className).toBe('fake-log');
    expect(TaskStore.getState().selectedTask).toBeNull();
    await user.click(screen.getByRole('button', { name: 'close log' }));
    expect(document.querySelector('.fake-log')).toBeNull();
  });
});

describe('TaskList page and form', () => {
  it('a row click opens the task page in place of the list; back selects none', async () => {
    const user = userEvent.setup();
    await show();
    await user.click(screen.getByText('needs an answer'));
    expect(TaskStore.getState().selectedTask?.id).toBe(2);
    expect(await screen.findByText('page of needs an answer')).toBeTruthy();
    expect(document.querySelector('[data-tour="task-list"]')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'page back' }));
    expect(TaskStore.getState().selectedTask).toBeNull();
    expect(rowTitles()).toEqual(['queued one', 'needs an answer']);
  });

  it('the page edit opens the form for that task over the page', async () => {
    const user = userEvent.setup();
    await show();
    act(() => TaskStore.getState().selectTask(TASKS[0]));
    await user.click(await screen.findByRole('button', { name: 'page edit' }));
    expect(await screen.findByText('queued one', { selector: '.fake-form__task' })).toBeTruthy();
    expect(screen.getByText('page of queued one')).toBeTruthy();
  });

  it('"+ Add" and a growing add counter open the form empty; edit opens it for a task; closing forgets it', async () => {
    const user = userEvent.setup();
    const { rerender } = await show();
    expect(formTask()).toBeNull();

    rerender(<TaskList addRequested={1} focusIndex={-1} />);
    expect(await screen.findByText('new task')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'close form' }));
    expect(formTask()).toBeNull();
    // the same counter value again opens nothing
    rerender(<TaskList addRequested={1} focusIndex={-1} />);
    await act(flush);
    expect(formTask()).toBeNull();

    await user.click(within(rowOf(2)).getByRole('button', { name: 'Edit' }));
    expect(await screen.findByText('needs an answer', { selector: '.fake-form__task' })).toBeTruthy();
    expect(TaskStore.getState().selectedTask).toBeNull();
    await user.click(screen.getByRole('button', { name: 'close form' }));

    await user.click(screen.getByRole('button', { name: '+ Add' }));
    expect(formTask()).toBe('new task');
  });

  it('coming back to the list with an old counter does not reopen the form', async () => {
    const first = await show(-1, 5);
    expect(await screen.findByText('new task')).toBeTruthy();
    first.unmount();
    await show(-1, 5);
    expect(formTask()).toBeNull();
  });
});

describe('NeedsYouSection', () => {
  const heads = () =>
    [...document.querySelectorAll('.needs-you__head')].map((h) => [
      h.querySelector('.needs-you__toggle')?.textContent,
      h.querySelector('.needs-you__label')?.textContent,
      h.getAttribute('aria-expanded'),
    ]);
  const bodies = () => [...document.querySelectorAll('.fake-request-body')].map((b) => b.textContent);
  const head = (title: string) => screen.getByText(title, { selector: '.needs-you__headline' }).closest('button')!;

  function pending(list: HumanRequest[]) {
    act(() => RequestStore.getState().applyRequests(list));
  }

  it('lists the live request first and expanded; once it is answered the other one is', async () => {
    await show();
    const calm = makeRequest({ id: 1, task_id: 1, title: 'calm', created_at: '2026-01-05T08:00:00Z' });
    const live = makeRequest({ id: 2, task_id: 2, title: 'urgent', live: true, created_at: '2026-01-05T09:00:00Z' });
    pending([calm, live]);
    expect(screen.getByText('Needs You (2)')).toBeTruthy();
    expect(heads()).toEqual([
      ['▾', 'QL2', 'true'],
      ['▸', 'QL1', 'false'],
    ]);
    expect(bodies()).toEqual(['body of urgent']);
    expect(head('urgent').querySelector('.needs-you__live')?.textContent).toBe('LIVE');
    expect(head('calm').querySelector('.needs-you__live')).toBeNull();

    pending([calm]);
    expect(heads()).toEqual([['▾', 'QL1', 'true']]);
    expect(bodies()).toEqual(['body of calm']);
    pending([]);
    expect(document.querySelector('.needs-you')).toBeNull();
  });

  it('collapsing keeps every row collapsed, also for a new request, until the collapsed one leaves', async () => {
    const user = userEvent.setup();
    await show();
    const a = makeRequest({ id: 1, task_id: 1, title: 'first', created_at: '2026-01-05T08:00:00Z' });
    const b = makeRequest({ id: 2, task_id: 1, title: 'second', created_at: '2026-01-05T09:00:00Z' });
    pending([a, b]);
    await user.click(head('first'));
    expect(heads().map((h) => h[2])).toEqual(['false', 'false']);

    const c = makeRequest({ id: 3, task_id: 2, title: 'third', created_at: '2026-01-05T10:00:00Z' });
    pending([a, b, c]);
    expect(heads().map((h) => h[2])).toEqual(['false', 'false', 'false']);
    expect(bodies()).toEqual([]);

    // the collapsed one answered: automatic again
    pending([b, c]);
    expect(heads().map((h) => h[2])).toEqual(['true', 'false']);
  });

  it('a click on another row opens it; its answer brings back automatic', async () => {
    const user = userEvent.setup();
    await show();
    const a = makeRequest({ id: 1, task_id: 1, title: 'first', created_at: '2026-01-05T08:00:00Z' });
    const b = makeRequest({ id: 2, task_id: 1, title: 'second', created_at: '2026-01-05T09:00:00Z' });
    const c = makeRequest({ id: 3, task_id: 1, title: 'third', created_at: '2026-01-05T10:00:00Z' });
    pending([a, b, c]);
    await user.click(head('third'));
    expect(heads().map((h) => h[2])).toEqual(['false', 'false', 'true']);
    // a collapsed-by-choice row opens again on a click
    await user.click(head('third'));
    await user.click(head('third'));
    expect(bodies()).toEqual(['body of third']);
    pending([a, b]);
    expect(heads().map((h) => h[2])).toEqual(['true', 'false']);
  });

  it.each([
    ['question', 'question'],
    ['demo', 'demo'],
    ['capture_approval', 'capture'],
    ['something_new', 'something_new'],
  ])('names the kind %s "%s"', async (kind, word) => {
    await show();
    pending([makeRequest({ id: 1, task_id: 1, kind, title: 'a request' })]);
    expect(document.querySelector('.needs-you__kind')?.textContent).toBe(word);
  });

  it('labels by the task list, else "QL" and the task id; "Open task" selects only a listed task', async () => {
    const user = userEvent.setup();
    install([makeTask({ id: 1, title: 'labelled', display_id: 'QL-ONE' })]);
    await show();
    pending([
      makeRequest({ id: 1, task_id: 1, title: 'known', created_at: '2026-01-05T08:00:00Z' }),
      makeRequest({ id: 2, task_id: 99, title: 'orphan', created_at: '2026-01-05T09:00:00Z' }),
    ]);
    expect(heads().map((h) => h[1])).toEqual(['QL-ONE', 'QL99']);
    await user.click(head('orphan'));
    await user.click(screen.getByRole('button', { name: 'Open task QL99 →' }));
    expect(TaskStore.getState().selectedTask).toBeNull();
    await user.click(head('known'));
    await user.click(screen.getByRole('button', { name: 'Open task QL-ONE →' }));
    expect(TaskStore.getState().selectedTask?.id).toBe(1);
  });

  it('shows the age, never negative, refreshed every 30 s, with the raised tooltip; none for an unreadable time', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.setSystemTime(new Date('2026-01-05T10:00:00Z'));
    await show();
    pending([
      makeRequest({ id: 1, task_id: 1, title: 'old', created_at: '2026-01-05T09:58:50Z' }),
      makeRequest({ id: 2, task_id: 1, title: 'future', created_at: '2026-01-05T10:05:00Z' }),
      makeRequest({ id: 3, task_id: 1, title: 'timeless', created_at: 'yesterday' }),
    ]);
    const age = (title: string) => head(title).querySelector('.needs-you__age');
    expect(age('old')?.textContent).toBe('1m 10s');
    expect(age('old')?.getAttribute('title')).toMatch(/^raised \d{4}-\d{2}-\d{2} \d{2}:\d{2}:50$/);
    expect(age('future')?.textContent).toBe('0s');
    expect(age('timeless')).toBeNull();
    act(() => void vi.advanceTimersByTime(29_000));
    expect(age('old')?.textContent).toBe('1m 10s');
    act(() => void vi.advanceTimersByTime(1_000));
    expect(age('old')?.textContent).toBe('1m 40s');
  });
});

describe('review section', () => {
  const review = makeTask({
    id: 3,
    title: 'in review',
    status: 'pr_created',
    prs: [
      makePR({ id: 1, task_id: 3, repo: 'o/app', pr_url: 'https://git.example/o/app/pull/4', pr_state: 'OPEN' }),
      makePR({ id: 2, task_id: 3, repo: 'o/lib', pr_url: 'javascript:alert(1)' }),
    ],
  });

  it.each<TaskFilter>(['active', 'backlog', 'completed', 'dismissed', 'failed', 'all'])(
    'shows a pr_created task counted 1 under %s, among the rows only under all',
    async (filter) => {
      install([makeTask({ id: 1, status: 'queued' }), review]);
      act(() => TaskStore.getState().setFilter(filter));
      await show();
      const section = document.querySelector('.review-queue') as HTMLElement;
      expect(within(section).getByText('Review Queue (1)')).toBeTruthy();
      expect([...section.querySelectorAll('.review-card__title')].map((t) => t.textContent)).toEqual(['in review']);
      expect(rowIds().includes(3)).toBe(filter === 'all');
    },
  );

  it('shows links only for web addresses, Checkout, the checked-out mark; "No PR" without PRs; the task part selects', async () => {
    const user = userEvent.setup();
    install([review, makeTask({ id: 5, title: 'no pr yet', status: 'pr_created' })], {
      checkoutTask: () => new Promise(() => {}),
    });
    ConfigStore.setState({ config: { checked_out_task_id: '3' } });
    await show();
    const [withPrs, without] = [...document.querySelectorAll<HTMLElement>('.review-card')];
    const link = within(withPrs).getByRole('link', { name: 'app #4' });
    expect(link.getAttribute('href')).toBe('https://git.example/o/app/pull/4');
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    expect(link.getAttribute('title')).toBe('o/app open — https://git.example/o/app/pull/4');
    // not a web address: text only
    expect(within(withPrs).getByText('lib').tagName).toBe('SPAN');
    expect(within(withPrs).getByText('✓ Checked out')).toBeTruthy();
    expect(within(without).getByText('No PR')).toBeTruthy();
    expect(within(without).queryByRole('button', { name: 'Checkout' })).toBeNull();
    expect(within(without).queryByText('✓ Checked out')).toBeNull();

    const checkout = within(withPrs).getByRole('button', { name: 'Checkout' });
    expect(checkout.getAttribute('title')).toBe("Check out this task's branches in your local clones");
    await user.click(checkout);
    expect(fake.checkoutTask).toHaveBeenCalledWith(3);
    expect(within(withPrs).getByRole('button', { name: '…' })).toHaveProperty('disabled', true);

    await user.click(within(without).getByText('no pr yet'));
    expect(TaskStore.getState().selectedTask?.id).toBe(5);
  });

  it('shows the latest agent comment, clamped past 280 characters with Show more / Show less', async () => {
    const user = userEvent.setup();
    const long = 'x'.repeat(281);
    install([review], {
      listComments: resolves([
        makeComment({ id: 1, task_id: 3, author: 'agent', body: 'old agent note' }),
        makeComment({ id: 2, task_id: 3, author: 'agent', body: long }),
        makeComment({ id: 3, task_id: 3, author: 'user', body: 'my reply' }),
      ]),
    });
    await show();
    expect(fake.listComments).toHaveBeenCalledWith(3);
    const agent = document.querySelector('.review-card__agent') as HTMLElement;
    expect(within(agent).getByText('Agent')).toBeTruthy();
    expect(agent.textContent).toContain(long);
    expect(agent.textContent).not.toContain('old agent note');
    expect(agent.querySelector('.review-card__agent-body--clamped')).not.toBeNull();
    await user.click(within(agent).getByRole('button', { name: 'Show more' }));
    expect(agent.querySelector('.review-card__agent-body--clamped')).toBeNull();
    await user.click(within(agent).getByRole('button', { name: 'Show less' }));
    expect(agent.querySelector('.review-card__agent-body--clamped')).not.toBeNull();
  });

  it.each([
    ['exactly 280 characters: no clamp', 'y'.repeat(280), false],
    ['a failed listing: nothing', null, false],
  ])('%s', async (_name, body, clamped) => {
    install([review], {
      listComments: body === null ? rejects(new Error('down')) : resolves([makeComment({ id: 1, task_id: 3, author: 'agent', body })]),
    });
    await show();
    const agent = document.querySelector('.review-card__agent');
    expect(agent === null).toBe(body === null);
    expect(document.querySelector('.review-card__agent-body--clamped') !== null).toBe(clamped);
    expect(screen.queryByRole('button', { name: 'Show more' })).toBeNull();
  });

  it('Enter posts the trimmed comment once at a time, clears the field and refetches; Send shows only for text', async () => {
    const user = userEvent.setup();
    const answer = deferred<ReturnType<typeof makeComment>>();
    install([review], { createComment: () => answer.promise });
    await show();
    const field = screen.getByPlaceholderText('Leave a comment...');
    expect(screen.queryByRole('button', { name: 'Send' })).toBeNull();
    await user.type(field, '   ');
    expect(screen.queryByRole('button', { name: 'Send' })).toBeNull();
    await user.type(field, ' looks good  {Enter}');
    await user.type(field, '{Enter}');
    expect(fake.createComment).toHaveBeenCalledTimes(1);
    expect(fake.createComment).toHaveBeenCalledWith(3, 'looks good');
    expect(screen.getByRole('button', { name: 'Done' })).toHaveProperty('disabled', true);
    const fetches = fake.listTasks.mock.calls.length;
    await act(async () => {
      answer.resolve(makeComment({ id: 9, task_id: 3 }));
      await flush();
    });
    expect((field as HTMLInputElement).value).toBe('');
    expect(fake.listTasks.mock.calls.length).toBe(fetches + 1);
  });

  it('a failed comment keeps the text and reports it', async () => {
    const user = userEvent.setup();
    install([review], { createComment: rejects(new Error('boom')) });
    await show();
    const field = screen.getByPlaceholderText('Leave a comment...');
    await user.type(field, 'keep me');
    await user.click(screen.getByRole('button', { name: 'Send' }));
    await act(flush);
    expect((field as HTMLInputElement).value).toBe('keep me');
    expect(ToastStore.getState().toasts.map((t) => [t.title, t.message])).toEqual([["Couldn't post comment", 'boom']]);
  });

  it.each([
    ['posts the comment first, then sets done', resolves(makeComment({ id: 9, task_id: 3 })), []],
    ['still sets done after a failed comment', rejects(new Error('nope')), ["Couldn't post comment"]],
  ])('Done %s', async (_name, createComment, toasts) => {
    const user = userEvent.setup();
    const order: string[] = [];
    let list = [review];
    install([], {
      listTasks: () => Promise.resolve(list),
      createComment: (id, body) => {
        order.push(`comment ${id} ${body}`);
        return createComment();
      },
      changeTaskStatus: (id, to) => {
        order.push(`status ${id} ${to}`);
        list = [{ ...review, status: to }];
        return Promise.resolve({ status: 'ok' } as never);
      },
    });
    await show();
    const field = screen.getByPlaceholderText('Leave a comment...');
    await user.type(field, '  wrap it up ');
    await user.click(screen.getByRole('button', { name: 'Done' }));
    await act(flush);
    expect(order).toEqual(['comment 3 wrap it up', 'status 3 done']);
    expect(ToastStore.getState().toasts.map((t) => t.title)).toEqual(toasts);
    // the card leaves the review queue
    expect(document.querySelector('.review-queue')).toBeNull();
  });

  it('Done with a blank field posts no comment', async () => {
    const user = userEvent.setup();
    install([review], { changeTaskStatus: resolves({ status: 'ok' } as never) });
    await show();
    await user.type(screen.getByPlaceholderText('Leave a comment...'), '   ');
    await user.click(screen.getByRole('button', { name: 'Done' }));
    await act(flush);
    expect(fake.createComment).not.toHaveBeenCalled();
    expect(fake.changeTaskStatus).toHaveBeenCalledWith(3, 'done');
  });
});

describe('active agents', () => {
  it('draws a chip per running run that ticks every second; a click selects the task with the run id', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.setSystemTime(new Date('2026-01-05T10:00:00Z'));
    const user = userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) });
    UsageStore.setState({
      status: status({
        running_runs: [
          { run_id: 41, task_id: 1, title: 'queued one', attempt: 1, started_at: '2026-01-05T09:55:00Z' },
          { run_id: 42, task_id: 77, title: 'deleted meanwhile', attempt: 1, started_at: '2026-01-05T09:59:58Z' },
        ],
      }),
    });
    await show();
    expect(screen.getByText('Active Agents (2)')).toBeTruthy();
    const chips = [...document.querySelectorAll<HTMLElement>('.agent-chip')];
    expect(chips.map((c) => c.querySelector('.agent-chip__label')?.textContent)).toEqual(['QL1', 'QL77']);
    expect(chips[0].querySelector('.agent-chip__title')?.textContent).toBe('queued one');
    const clock = (c: HTMLElement) => c.querySelector('.agent-chip__time')?.textContent;
    expect(clock(chips[0])).toMatch(/^5m 0s @ \d{1,2}:55am|pm$/);
    expect(clock(chips[1])).toMatch(/^2s @ /);
    expect(chips[0].getAttribute('title')).toMatch(/^started \d{4}-\d{2}-\d{2} \d{2}:55:00$/);
    act(() => void vi.advanceTimersByTime(1000));
    expect(clock(chips[0])).toMatch(/^5m 1s @ /);

    await user.click(chips[1]);
    expect(TaskStore.getState().selectedTask).toBeNull();
    await user.click(chips[0]);
    expect(TaskStore.getState().selectedTask?.id).toBe(1);
    expect(TaskStore.getState().pendingLogRunId).toBe(41);
  });

  it('is left out without running runs', async () => {
    UsageStore.setState({ status: status({ running_runs: null }) });
    await show();
    expect(document.querySelector('.active-agents')).toBeNull();
  });
});

describe('drag reorder', () => {
  // Backlog rows interleaved with tasks of other filters, in the daemon's order.
  const LIST: Task[] = [
    makeTask({ id: 10, title: 'b one', status: 'backlog' }),
    makeTask({ id: 11, title: 'q one', status: 'queued' }),
    makeTask({ id: 12, title: 'b two', status: 'backlog' }),
    makeTask({ id: 13, title: 'b three', status: 'backlog' }),
    makeTask({ id: 14, title: 'done one', status: 'done' }),
  ];

  function dataTransfer() {
    const data = new Map<string, string>();
    return {
      data,
      effectAllowed: 'uninitialized',
      dropEffect: 'none',
      setData: (type: string, value: string) => void data.set(type, value),
      getData: (type: string) => data.get(type) ?? '',
      setDragImage: vi.fn(),
    };
  }

  const handle = (id: number) => rowOf(id).querySelector('.taskrow__handle') as HTMLElement;

  function dragOnto(from: number, onto: number, { drop = true, end = true } = {}) {
    const dt = dataTransfer();
    fireEvent.dragStart(handle(from), { dataTransfer: dt });
    fireEvent.dragOver(rowOf(onto).querySelector('.taskrow__title')!, { dataTransfer: dt });
    if (drop) fireEvent.drop(rowOf(from), { dataTransfer: dt });
    if (end) fireEvent.dragEnd(handle(from), { dataTransfer: dt });
    return dt;
  }

  async function showBacklog(more: Parameters<typeof fakeApi>[0] = {}) {
    install(LIST, { reorderTasks: resolves(undefined), ...more });
    act(() => TaskStore.getState().setFilter('backlog'));
    await show();
    expect(rowIds()).toEqual([10, 12, 13]);
  }

  it('dragging the third backlog row to the top sends only the backlog ids, the dragged first', async () => {
    await showBacklog();
    const dt = dragOnto(13, 10);
    expect(dt.data.get('text/plain')).toBe('13');
    expect(dt.effectAllowed).toBe('move');
    expect(rowIds()).toEqual([13, 10, 12]);
    await act(flush);
    expect(fake.reorderTasks).toHaveBeenCalledTimes(1);
    expect(fake.reorderTasks).toHaveBeenCalledWith([13, 10, 12]);
    // the store refetched after the reorder
    expect(fake.listTasks).toHaveBeenCalledTimes(2);
  });

  it('shifts the rows live while dragging and keeps the local order when a task event arrives', async () => {
    const sent = deferred<void>();
    await showBacklog({ reorderTasks: () => sent.promise });
    dragOnto(10, 13, { drop: false, end: false });
    expect(rowIds()).toEqual([12, 13, 10]);
    // an event with a changed record and a new backlog task, in the daemon's old order
    act(() =>
      TaskStore.getState().applyTasks([
        { ...LIST[0], title: 'b one renamed' },
        ...LIST.slice(1),
        makeTask({ id: 15, title: 'b four', status: 'backlog' }),
      ]),
    );
    expect(rowIds()).toEqual([12, 13, 10, 15]);
    expect(rowTitles()).toEqual(['b two', 'b three', 'b one renamed', 'b four']);
    fireEvent.drop(rowOf(10));
    fireEvent.dragEnd(handle(10));
    expect(fake.reorderTasks).toHaveBeenCalledWith([12, 13, 10, 15]);
    // until the reorder settles, a further event does not move the rows back
    act(() => TaskStore.getState().applyTasks(LIST.slice()));
    expect(rowIds()).toEqual([12, 13, 10]);
    await act(async () => {
      sent.resolve();
      await flush();
    });
    // the refetched list (the fake's old order) is what shows now
    expect(rowIds()).toEqual([10, 12, 13]);
  });

  it('a failed reorder shows no message and refetches nothing; the next list update shows the daemon order', async () => {
    await showBacklog({ reorderTasks: rejects(new Error('refused')) });
    dragOnto(13, 10);
    await act(flush);
    expect(fake.reorderTasks).toHaveBeenCalledWith([13, 10, 12]);
    expect(fake.listTasks).toHaveBeenCalledTimes(1);
    expect(ToastStore.getState().toasts).toEqual([]);
    expect(rowIds()).toEqual([13, 10, 12]);
    // a fetch starting is no list yet
    const slow = deferred<Task[]>();
    fake.listTasks.mockImplementation(() => slow.promise);
    act(() => void TaskStore.getState().fetchTasks());
    expect(rowIds()).toEqual([13, 10, 12]);
    // the daemon's list, equal to the one before the drag
    await act(async () => {
      slow.resolve(LIST.slice());
      await flush();
    });
    expect(rowIds()).toEqual([10, 12, 13]);
  });

  it('a drag that ends without a drop snaps back and sends nothing', async () => {
    await showBacklog();
    dragOnto(13, 10, { drop: false });
    expect(rowIds()).toEqual([10, 12, 13]);
    expect(fake.reorderTasks).not.toHaveBeenCalled();
  });

  it.each<[TaskFilter, boolean]>([
    ['active', true],
    ['backlog', true],
    ['completed', false],
    ['all', false],
  ])('under %s the handle drags: %s', async (filter, offered) => {
    install(LIST);
    act(() => TaskStore.getState().setFilter(filter));
    await show();
    const first = document.querySelector('.taskrow__handle') as HTMLElement;
    expect(first.getAttribute('draggable')).toBe(offered ? 'true' : null);
  });
});
