import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, type StatusWord } from '../../../api/client';
import { deferred, fakeApi, flush, resolves, type FakeApi } from '../../../test/fakeApi';
import { ToastStore } from '../../../ui/toasts';
import { ApprovalButtons } from './ApprovalButtons';

let api: FakeApi;
let onAnswered: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  onAnswered = vi.fn<() => void>();
  api = fakeApi({ listRequests: resolves([]) });
});

const buttons = () => screen.getAllByRole('button');
const toasts = () => ToastStore.getState().toasts.map((t) => [t.kind, t.title, t.message]);

describe('ApprovalButtons', () => {
  it.each([
    ['Approve', 'approveRequest', [5, 'once']],
    ['Approve all for run', 'approveRequest', [5, 'run']],
    ['Deny', 'denyRequest', [5]],
  ] as const)('"%s" runs alone, then answers and refetches', async (label, method, args) => {
    const answer = deferred<StatusWord>();
    api[method].mockImplementation(() => answer.promise);
    const user = userEvent.setup();
    render(<ApprovalButtons requestId={5} onAnswered={onAnswered} />);
    expect(buttons().map((b) => b.textContent)).toEqual(['Approve', 'Approve all for run', 'Deny']);

    await user.click(screen.getByRole('button', { name: label }));
    expect(buttons().map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true, true]);
    for (const b of buttons()) await user.click(b);
    expect(api.approveRequest.mock.calls.length + api.denyRequest.mock.calls.length).toBe(1);
    expect(api[method].mock.calls).toEqual([args]);
    expect(onAnswered).not.toHaveBeenCalled();

    answer.resolve({ status: 'ok' });
    await act(flush);
    expect(onAnswered).toHaveBeenCalledTimes(1);
    expect(api.listRequests).toHaveBeenCalledWith('pending');
    expect(buttons().map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, false, false]);
    expect(toasts()).toEqual([]);
  });

  it.each([
    ['Approve', 'approveRequest', 'Approve failed'],
    ['Approve all for run', 'approveRequest', 'Approve failed'],
    ['Deny', 'denyRequest', 'Deny failed'],
  ] as const)('a refused "%s" toasts "%s"', async (label, method, title) => {
    api[method].mockImplementation(() => Promise.reject(new ApiError(409, '{"error":"request is not pending"}')));
    const user = userEvent.setup();
    render(<ApprovalButtons requestId={5} onAnswered={onAnswered} />);
    await user.click(screen.getByRole('button', { name: label }));
    await act(flush);
    expect(toasts()).toEqual([['error', title, 'request is not pending']]);
    expect(onAnswered).not.toHaveBeenCalled();
    expect(api.listRequests).not.toHaveBeenCalled();
    // Free to try again.
    expect(screen.getByRole('button', { name: label })).toHaveProperty('disabled', false);
  });
});
