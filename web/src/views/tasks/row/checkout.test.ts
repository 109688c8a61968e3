import { beforeEach, describe, expect, it, test } from 'vitest';
import { ApiError } from '../../../api/client';
import type { CheckoutResult } from '../../../api/types';
import { ConfigStore } from '../../../stores';
import { fakeApi, rejects, resolves, type FakeApi } from '../../../test/fakeApi';
import { ToastStore } from '../../../ui/toasts';
import { runCheckout } from './checkout';

const result = (repo: string, status: string, branch = `ql/${repo}`, detail = ''): CheckoutResult => ({
  repo,
  branch,
  path: `/src/${repo}`,
  status,
  detail,
});

const toasts = () => ToastStore.getState().toasts.map(({ kind, title, message }) => ({ kind, title, message }));

describe('runCheckout', () => {
  let fake: FakeApi;
  beforeEach(() => {
    fake = fakeApi({ getConfig: resolves({ checked_out_task_id: '7' }) });
  });

  test.each([
    {
      name: 'one checked out and one skipped: one branch, two lines',
      results: [result('app', 'checked_out'), result('docs', 'skipped')],
      toast: { kind: 'success', title: 'Checked out 1 branch', message: 'app → ql/app\ndocs → ql/docs' },
    },
    {
      name: 'checked out and already count alike',
      results: [result('app', 'checked_out'), result('lib', 'already')],
      toast: { kind: 'success', title: 'Checked out 2 branches', message: 'app → ql/app\nlib → ql/lib' },
    },
    {
      name: 'only skipped results still succeed with zero branches',
      results: [result('app', 'skipped')],
      toast: { kind: 'success', title: 'Checked out 0 branches', message: 'app → ql/app' },
    },
    {
      name: 'failures list only the failed repositories with their detail',
      results: [
        result('app', 'checked_out'),
        result('lib', 'error', 'ql/lib', 'dirty working tree'),
        result('docs', 'skipped'),
        result('cli', 'error', 'ql/cli', 'no clone'),
      ],
      toast: { kind: 'error', title: 'Checked out 1/4', message: 'lib: dirty working tree\ncli: no clone' },
    },
    {
      name: 'no results',
      results: [],
      toast: { kind: 'info', title: 'Nothing to check out', message: 'This task has no recorded branches.' },
    },
  ])('$name', async ({ results, toast }) => {
    fake.checkoutTask.mockImplementation(resolves(results));
    await runCheckout(7);
    expect(fake.checkoutTask).toHaveBeenCalledWith(7);
    expect(toasts()).toEqual([toast]);
    // The mark follows the daemon's record after every checkout.
    expect(fake.getConfig).toHaveBeenCalledTimes(1);
    expect(ConfigStore.getState().config).toEqual({ checked_out_task_id: '7' });
  });

  it('reports a failed call with the daemon text and leaves the configuration alone', async () => {
    fake.checkoutTask.mockImplementation(rejects(new ApiError(500, '{"error":"git not found"}')));
    await runCheckout(7);
    expect(toasts()).toEqual([{ kind: 'error', title: 'Checkout failed', message: 'git not found' }]);
    expect(fake.getConfig).not.toHaveBeenCalled();
  });
});
