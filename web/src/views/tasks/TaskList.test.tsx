import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Task } from '../../api/types';
import { TaskStore } from '../../stores';
import { fakeApi, flush, makeTask, resolves } from '../../test/fakeApi';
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

const TASKS: Task[] = [
  makeTask({ id: 1, title: 'queued one', status: 'queued' }),
  makeTask({ id: 2, title: 'needs an answer', status: 'awaiting_human', display_id: '' }),
  makeTask({ id: 3, title: 'in review', status: 'pr_created' }),
];

let listTasks: ReturnType<typeof vi.fn>;

beforeEach(() => {
  badgeRenders.count = 0;
  const fake = fakeApi({ listTasks: () => Promise.resolve(TASKS), getTaskStats: resolves({}) });
  listTasks = fake.listTasks;
});

async function show(focusIndex = -1) {
  const view = render(<TaskList addRequested={0} focusIndex={focusIndex} />);
  await act(flush);
  return view;
}

const rows = () =>
  [...document.querySelectorAll('.task-row')].map((r) => [
    r.querySelector('.task-row__label')?.textContent,
    r.querySelector('.task-row__title')?.textContent,
    r.querySelector('.badge')?.textContent,
  ]);

describe('TaskList', () => {
  it('fetches on first display and draws plain rows of the shown tasks', async () => {
    await show();
    expect(listTasks).toHaveBeenCalledTimes(1);
    expect(rows()).toEqual([
      ['QL1', 'queued one', 'queued'],
      ['QL2', 'needs an answer', 'awaiting_human'],
    ]);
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
    expect(rows().map((r) => r[1])).toContain('in review');
  });

  it.each([
    ['active', 'No active tasks'],
    ['backlog', 'No backlog tasks'],
    ['completed', 'No completed tasks'],
    ['dismissed', 'No dismissed tasks'],
    ['failed', 'No failed tasks'],
    ['all', 'No tasks yet'],
  ] as const)('an empty %s list reads "%s"', async (filter, text) => {
    fakeApi({ listTasks: resolves([]), getTaskStats: resolves({}) });
    act(() => TaskStore.getState().setFilter(filter));
    await show();
    expect(document.querySelector('.task-list__empty')?.textContent).toBe(text);
    expect(rows()).toEqual([]);
  });

  it('outlines the row at the focus index', async () => {
    const { rerender } = await show(1);
    const focused = () => document.querySelector('.task-row--focused .task-row__title')?.textContent;
    expect(focused()).toBe('needs an answer');
    rerender(<TaskList addRequested={0} focusIndex={0} />);
    expect(focused()).toBe('queued one');
  });

  it('a click opens the task; its header replaces the list until BACK', async () => {
    const user = userEvent.setup();
    await show();
    await user.click(screen.getByText('needs an answer'));
    expect(TaskStore.getState().selectedTask?.id).toBe(2);
    expect(document.querySelector('[data-tour="task-list"]')).toBeNull();
    expect(document.querySelector('.task-page-head')?.textContent).toBe('← BACKQL2needs an answerawaiting_human');
    await user.click(screen.getByRole('button', { name: '← BACK' }));
    expect(TaskStore.getState().selectedTask).toBeNull();
    expect(rows()).toHaveLength(2);
  });

  it('a new list redraws only the rows whose task changed', async () => {
    await show();
    expect(badgeRenders.count).toBe(2);
    const [first, second, third] = TaskStore.getState().tasks;
    act(() => TaskStore.getState().applyTasks([first, { ...second, title: 'answered' }, third]));
    expect(rows().map((r) => r[1])).toEqual(['queued one', 'answered']);
    expect(badgeRenders.count).toBe(3);
  });
});
