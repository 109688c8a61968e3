// The page with the real request, comment and attachment panels: the wiring
// between them rather than their own behaviour.
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { ListRunsQuery } from '../../../api/client';
import { RequestStore, TaskStore } from '../../../stores';
import { fakeApi, flush, makeComment, makeRequest, makeRun, makeTask, resolves } from '../../../test/fakeApi';
import { TaskDetail } from './TaskDetail';

describe('TaskDetail with its panels', () => {
  it('reloads the comment thread after an answer given in the request panel', async () => {
    const user = userEvent.setup();
    const question = makeRequest({ id: 40, task_id: 5, title: 'Which database?' });
    const fake = fakeApi({
      listRuns: resolves([]),
      listComments: resolves([makeComment({ id: 1, task_id: 5, body: 'first' })]),
      listAttachments: resolves([]),
      respondToRequest: resolves({} as never),
      // Held back, so only the answer itself can move the thread.
      listRequests: () => new Promise(() => {}),
      listTasks: () => Promise.resolve(TaskStore.getState().tasks),
      getTaskStats: resolves({}),
    });
    const task = makeTask({ id: 5, status: 'awaiting_human' });
    TaskStore.setState({ tasks: [task] });
    TaskStore.getState().selectTask(task);
    RequestStore.getState().applyRequests([question]);
    render(<TaskDetail task={task} onBack={vi.fn()} onEdit={vi.fn()} />);
    await act(flush);
    expect(screen.getByText('first')).toBeTruthy();
    expect(fake.listComments).toHaveBeenCalledTimes(1);
    expect(fake.listAttachments).toHaveBeenCalledWith(5);

    await user.type(within(document.querySelector('.request-panel') as HTMLElement).getByRole('textbox'), 'Postgres');
    await user.click(screen.getByRole('button', { name: 'Reply' }));
    await act(flush);
    expect(fake.respondToRequest).toHaveBeenCalledWith(40, 'Postgres');
    expect(fake.listComments).toHaveBeenCalledTimes(2);
    expect(fake.listComments).toHaveBeenLastCalledWith(5);
  });

  it('looks up a chip\'s run once under strict mode', async () => {
    const fake = fakeApi({
      listRuns: (q?: ListRunsQuery) =>
        Promise.resolve(q?.limit === 10 ? [makeRun({ id: 12, task_id: 5, status: 'running' })] : []),
      getRunEvents: resolves([]),
      getRunLog: resolves(''),
      listComments: resolves([]),
      listAttachments: resolves([]),
    });
    const task = makeTask({ id: 5, status: 'running' });
    TaskStore.setState({ tasks: [task] });
    TaskStore.getState().selectTask(task, 12);
    render(
      <StrictMode>
        <TaskDetail task={task} onBack={vi.fn()} onEdit={vi.fn()} />
      </StrictMode>,
    );
    await act(flush);
    expect(fake.listRuns.mock.calls.filter(([q]) => q?.limit === 10)).toHaveLength(1);
    expect(screen.getByRole('dialog').textContent).toContain('Run #12 Log');
  });
});
