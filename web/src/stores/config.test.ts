import { beforeEach, describe, expect, test } from 'vitest';
import { ApiError } from '../api/client';
import type { AccountsAnswer, StatusInfo } from '../api/types';
import { deferred, fakeApi, resolves, type FakeApi } from '../test/fakeApi';
import { ConfigStore } from './config';
import { UsageStore } from './usage';

const state = () => ConfigStore.getState();
const accounts: AccountsAnswer = {
  active_config_dir: '/h/.claude-work',
  accounts: [{ config_dir: '/h/.claude-work', label: 'work', source: 'discovered', active: true }],
};
let fake: FakeApi;

beforeEach(() => {
  fake = fakeApi({ getAccounts: resolves(accounts) });
});

describe('selectAccount', () => {
  test('empties the usage store before the selection, then reloads accounts, usage and status', async () => {
    UsageStore.getState().applyUsage({ five_hour_util: 91 });
    UsageStore.getState().applyStatus({ window_state: 'SATURATED' } as StatusInfo);
    const selected = deferred<void>();
    fake.selectAccount.mockReturnValueOnce(selected.promise);
    fake.getUsage.mockResolvedValueOnce({ five_hour_util: 3 });
    fake.getStatus.mockResolvedValueOnce({ window_state: 'OPEN' } as StatusInfo);

    const done = state().selectAccount('/h/.claude-work');
    expect(UsageStore.getState().usage).toBeNull();
    expect(UsageStore.getState().status).toBeNull();
    expect(fake.selectAccount).toHaveBeenCalledWith('/h/.claude-work');
    selected.resolve();
    await done;
    expect(state().accounts).toEqual(accounts.accounts);
    expect(UsageStore.getState().usage).toEqual({ five_hour_util: 3 });
    expect(UsageStore.getState().status?.window_state).toBe('OPEN');
  });

  test("an old account's reading that lands after the switch is not shown", async () => {
    const old = deferred<{ five_hour_util: number }>();
    fake.getUsage.mockReturnValueOnce(old.promise);
    const stale = UsageStore.getState().fetchUsage();
    const selected = deferred<void>();
    fake.selectAccount.mockReturnValueOnce(selected.promise);
    const switching = state().selectAccount('');
    old.resolve({ five_hour_util: 91 });
    await stale;
    expect(UsageStore.getState().usage).toBeNull();
    fake.getUsage.mockResolvedValueOnce({ five_hour_util: 5 });
    selected.resolve();
    await switching;
    expect(UsageStore.getState().usage).toEqual({ five_hour_util: 5 });
  });

  test('a refused selection reaches the caller, with the usage store still empty', async () => {
    UsageStore.getState().applyUsage({ five_hour_util: 91 });
    fake.selectAccount.mockRejectedValueOnce(new ApiError(400, '{"error":"unknown account (not among discovered accounts)"}'));
    await expect(state().selectAccount('/nope')).rejects.toMatchObject({ status: 400 });
    expect(UsageStore.getState().usage).toBeNull();
    expect(fake.getAccounts).not.toHaveBeenCalled();
  });
});

describe('configuration', () => {
  test('updateConfig merges the sent keys; setConfigValue sets one key only when loaded', async () => {
    fake.saveConfig.mockResolvedValue(undefined);
    await state().setConfigValue('model', 'claude-opus-5');
    expect(state().config).toBeNull();

    fake.getConfig.mockResolvedValueOnce({ model: 'claude-sonnet-5', parallel_n: 2 });
    await state().fetchConfig();
    await state().updateConfig({ parallel_n: '3' });
    await state().setConfigValue('onboarding_completed', true);
    expect(fake.saveConfig.mock.calls).toEqual([[{ model: 'claude-opus-5' }], [{ parallel_n: '3' }], [{ onboarding_completed: true }]]);
    expect(state().config).toEqual({ model: 'claude-sonnet-5', parallel_n: '3', onboarding_completed: true });
  });

  test('a refused save reaches the caller and changes nothing; failed reads are ignored', async () => {
    fake.getConfig.mockResolvedValueOnce({ model: 'm' });
    await state().fetchConfig();
    fake.saveConfig.mockRejectedValueOnce(new ApiError(400, '{"error":"unknown config key: x"}'));
    await expect(state().updateConfig({ x: '1' })).rejects.toBeInstanceOf(ApiError);
    fake.getConfig.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    fake.getAccounts.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await state().fetchConfig();
    await state().fetchAccounts();
    expect(state().config).toEqual({ model: 'm' });
    expect(state().accounts).toEqual([]);
  });
});
