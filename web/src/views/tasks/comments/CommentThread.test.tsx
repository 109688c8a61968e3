import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Comment } from '../../../api/types';
import { TaskStore } from '../../../stores';
import { deferred, fakeApi, flush, makeComment, makeTask, resolves, type Deferred, type FakeApi } from '../../../test/fakeApi';
import { CommentThread } from './CommentThread';

// As in the desktop shell, where the page is not served by the daemon.
vi.mock('../../../api/base', () => ({ apiBase: 'http://127.0.0.1:9112' }));

const TASK_ID = 3;
let api: FakeApi;
let lists: Deferred<Comment[]>[];

beforeEach(() => {
  lists = [];
  api = fakeApi({
    listComments: () => {
      const d = deferred<Comment[]>();
      lists.push(d);
      return d.promise;
    },
    listTasks: resolves([makeTask({ id: TASK_ID, status: 'queued' })]),
    getTaskStats: resolves({}),
  });
});

async function answer(i: number, comments: Comment[] | Error) {
  await act(async () => {
    if (comments instanceof Error) lists[i].reject(comments);
    else lists[i].resolve(comments);
    await flush();
  });
}

const shown = () =>
  [...document.querySelectorAll('.comment')].map((c) => [
    c.className,
    c.querySelector('.comment__author')?.textContent,
    c.querySelector('.prose-comment')?.textContent,
  ]);

const oldest = makeComment({ id: 1, task_id: TASK_ID, author: 'user', body: 'please fix' });
const middle = makeComment({ id: 2, task_id: TASK_ID, author: 'agent', body: '## Summary\nfixed\nRESULT: success' });
const newest = makeComment({ id: 3, task_id: TASK_ID, author: 'user', body: 'thanks' });

describe('CommentThread', () => {
  beforeAll(async () => {
    await import('../../../ui/MarkdownRenderer');
  });

  it('shows the comments newest first, agent ones in sections', async () => {
    render(<CommentThread taskId={TASK_ID} running={false} refreshKey="a" />);
    expect(api.listComments).toHaveBeenCalledWith(TASK_ID);
    expect(screen.getByText('No comments yet')).toBeTruthy();
    await answer(0, [oldest, middle, newest]);
    expect(screen.queryByText('No comments yet')).toBeNull();
    expect(shown()).toEqual([
      ['comment comment--user', 'user', 'thanks'],
      ['comment comment--agent', 'agent', 'fixed'],
      ['comment comment--user', 'user', 'please fix'],
    ]);
    expect(document.querySelector('.comment--agent .agent-sections__label')?.textContent).toBe('Summary');
    expect(document.querySelector('.comment__time')?.textContent).not.toBe('');
  });

  it('reloads on a new refresh key or task and keeps the list when a load fails', async () => {
    const { rerender } = render(<CommentThread taskId={TASK_ID} running={false} refreshKey="a" />);
    await answer(0, [oldest]);
    rerender(<CommentThread taskId={TASK_ID} running={false} refreshKey="a" />);
    expect(api.listComments).toHaveBeenCalledTimes(1);

    rerender(<CommentThread taskId={TASK_ID} running={false} refreshKey="b" />);
    expect(api.listComments).toHaveBeenCalledTimes(2);
    await answer(1, new Error('offline'));
    expect(shown().map((c) => c[2])).toEqual(['please fix']);

    rerender(<CommentThread taskId={TASK_ID} running={false} refreshKey="c" />);
    await answer(2, [oldest, newest]);
    expect(shown().map((c) => c[2])).toEqual(['thanks', 'please fix']);

    // Another task's comments never show under this one.
    rerender(<CommentThread taskId={8} running={false} refreshKey="c" />);
    expect(api.listComments).toHaveBeenLastCalledWith(8);
    expect(shown()).toEqual([]);
    await answer(3, [makeComment({ id: 9, task_id: 8, body: 'other task' })]);
    expect(shown().map((c) => c[2])).toEqual(['other task']);
  });

  it('ignores an older answer that arrives after a newer one', async () => {
    const { rerender } = render(<CommentThread taskId={TASK_ID} running={false} refreshKey="a" />);
    rerender(<CommentThread taskId={TASK_ID} running={false} refreshKey="b" />);
    await answer(1, [oldest, newest]);
    await answer(0, [oldest]);
    expect(shown().map((c) => c[2])).toEqual(['thanks', 'please fix']);
  });

  it('puts a new comment first at once, then reloads comments and tasks', async () => {
    const user = userEvent.setup();
    const posted = makeComment({ id: 4, task_id: TASK_ID, body: 'one more thing' });
    api.createComment.mockImplementation(() => Promise.resolve(posted));
    render(<CommentThread taskId={TASK_ID} running={false} refreshKey="a" />);
    await answer(0, [oldest, newest]);

    await user.type(screen.getByRole('textbox', { name: 'Comment' }), 'one more thing');
    await user.click(screen.getByRole('button', { name: 'Comment' }));
    await act(flush);
    expect(shown().map((c) => c[2])).toEqual(['one more thing', 'thanks', 'please fix']);
    expect(api.listComments).toHaveBeenCalledTimes(2);
    expect(api.listTasks).toHaveBeenCalledTimes(1);
    expect(TaskStore.getState().tasks.map((t) => t.id)).toEqual([TASK_ID]);

    const agentReply = makeComment({ id: 5, task_id: TASK_ID, author: 'agent', body: 'on it' });
    await answer(1, [oldest, newest, posted, agentReply]);
    expect(shown().map((c) => c[2])).toEqual(['on it', 'one more thing', 'thanks', 'please fix']);
  });

  it('loads pasted attachments from the daemon and every image without credentials', async () => {
    render(<CommentThread taskId={TASK_ID} running={false} refreshKey="a" />);
    await answer(0, [
      makeComment({ id: 1, task_id: TASK_ID, body: 'before\n\n![](/api/attachments/7/data)' }),
      makeComment({ id: 2, task_id: TASK_ID, author: 'agent', body: 'Summary:\n![chart](https://ci.example/c.png)' }),
    ]);
    await waitFor(() => expect(document.querySelectorAll('.comment img')).toHaveLength(2));
    const images = [...document.querySelectorAll('.comment img')].map((i) => [
      i.getAttribute('src'),
      i.getAttribute('alt'),
      i.getAttribute('crossorigin'),
    ]);
    expect(images).toEqual([
      ['https://ci.example/c.png', 'chart', 'anonymous'],
      ['http://127.0.0.1:9112/api/attachments/7/data', '', 'anonymous'],
    ]);
  });
});
