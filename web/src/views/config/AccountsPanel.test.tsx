import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import { ApiError } from '../../api/client';
import type { Account, AccountsAnswer, StatusInfo } from '../../api/types';
import { ConfigStore } from '../../stores/config';
import { UsageStore } from '../../stores/usage';
import { deferred, fakeApi, flush, resolves, type FakeApi } from '../../test/fakeApi';
import { ToastStore } from '../../ui/toasts';
import { AccountsPanel } from './AccountsPanel';

const ACCOUNTS: Account[] = [
  { config_dir: '', label: 'inherited environment', source: 'env', has_credentials_file: true },
  {
    config_dir: '/h/.claude-work',
    label: 'work',
    source: 'discovered',
    keychain_suffix: '-work',
    has_sandbox_keychain: true,
    has_credentials_file: true,
    active: true,
  },
  { config_dir: '/h/.claude-home', label: 'home', source: 'discovered' },
];
const answer = (accounts: Account[]): AccountsAnswer => ({ active_config_dir: '/h/.claude-work', accounts });

let fake: FakeApi;

beforeEach(() => {
  fake = fakeApi({ getAccounts: resolves(answer(ACCOUNTS)) });
});

async function show() {
  const view = render(<AccountsPanel />);
  await act(flush);
  return view;
}

const rowOf = (label: string) => screen.getByText(label).closest('.accounts-panel__row') as HTMLElement;
const rows = () =>
  [...document.querySelectorAll('.accounts-panel__row')].map((r) => ({
    label: r.querySelector('.accounts-panel__label')?.textContent,
    active: r.classList.contains('accounts-panel__row--active'),
    suffix: r.querySelector('.accounts-panel__suffix')?.textContent,
    badges: [...r.querySelectorAll('.badge')].map((b) => [b.textContent, b.className]),
    button: r.querySelector('button')?.textContent ?? null,
  }));
const toasts = () => ToastStore.getState().toasts.map((t) => [t.kind, t.title, t.message]);

describe('AccountsPanel', () => {
  it('shows a spinner until the list arrives, and keeps it when the read fails', async () => {
    fake.getAccounts.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    const { container } = await show();
    expect(fake.getAccounts).toHaveBeenCalledTimes(1);
    expect(container.querySelector('.spinner--md')).not.toBeNull();
    expect(screen.queryByText('Accounts')).toBeNull();
  });

  it('lists the accounts in order with their marks and a "Use" for the inactive ones', async () => {
    await show();
    expect(screen.getByText('Accounts')).toBeTruthy();
    expect(rows()).toEqual([
      {
        label: 'inherited environment',
        active: false,
        suffix: '',
        badges: [['credentials file', 'badge badge--queued']],
        button: 'Use',
      },
      {
        label: 'work',
        active: true,
        suffix: '-work',
        badges: [
          ['active', 'badge badge--done'],
          ['sandbox keychain', 'badge badge--active'],
        ],
        button: null,
      },
      { label: 'home', active: false, suffix: '', badges: [['no credentials', 'badge badge--paused']], button: 'Use' },
    ]);
  });

  it('"Use" on the inherited environment sends an empty config_dir and reloads accounts, usage and status', async () => {
    await show();
    const selected = deferred<void>();
    fake.selectAccount.mockReturnValueOnce(selected.promise);
    const switched = ACCOUNTS.map((a) => ({ ...a, active: a.config_dir === '' }));
    fake.getAccounts.mockResolvedValueOnce(answer(switched));
    fake.getUsage.mockResolvedValueOnce({ five_hour_util: 4 });
    fake.getStatus.mockResolvedValueOnce({ window_state: 'OPEN' } as StatusInfo);

    await userEvent.click(within(rowOf('inherited environment')).getByRole('button'));
    expect(fake.selectAccount).toHaveBeenCalledWith('');
    const busy = within(rowOf('inherited environment')).getByRole('button');
    expect(busy.textContent).toBe('Switching...');
    expect(busy).toHaveProperty('disabled', true);
    // Only the account being switched to is busy.
    expect(within(rowOf('home')).getByRole('button')).toHaveProperty('disabled', false);

    await act(async () => {
      selected.resolve();
      await flush();
    });
    expect(rows().map((r) => [r.label, r.active, r.button])).toEqual([
      ['inherited environment', true, null],
      ['work', false, 'Use'],
      ['home', false, 'Use'],
    ]);
    expect(UsageStore.getState().usage).toEqual({ five_hour_util: 4 });
    expect(toasts()).toEqual([]);
  });

  it('a refused switch toasts the reason and leaves the list as it was', async () => {
    await show();
    fake.selectAccount.mockRejectedValueOnce(
      new ApiError(400, '{"error":"unknown account (not among discovered accounts)"}'),
    );
    await userEvent.click(within(rowOf('home')).getByRole('button'));
    await act(flush);
    expect(fake.selectAccount).toHaveBeenCalledWith('/h/.claude-home');
    expect(toasts()).toEqual([
      ['error', "Couldn't switch account", 'unknown account (not among discovered accounts)'],
    ]);
    expect(ConfigStore.getState().accounts).toEqual(ACCOUNTS);
    const button = within(rowOf('home')).getByRole('button');
    expect(button.textContent).toBe('Use');
    expect(button).toHaveProperty('disabled', false);
    expect(fake.getAccounts).toHaveBeenCalledTimes(1);
  });
});
