import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ApiError } from '../../api/client';
import type { ConfigRecord } from '../../api/types';
import { ConfigStore } from '../../stores/config';
import { deferred, fakeApi, flush, resolves, type FakeApi } from '../../test/fakeApi';
import { TourStore } from '../../tour/store';
import { ToastStore } from '../../ui/toasts';
import { ConfigPanel } from './ConfigPanel';

// The record as the daemon sends it, keys in its own order.
const DAEMON_CONFIG: ConfigRecord = {
  worktree_root: '/srv/wt',
  util_threshold: 0.9,
  usage_url: 'https://usage.example/api',
  sevenday_threshold: 95,
  port: 7420,
  poll_interval_sec: 5,
  parallel_n: 2,
  onboarding_completed: true,
  notify_on_review: false,
  model: 'claude-sonnet-5',
  max_auto_continue: 3,
  max_attempts: 4,
  human_request_wait_sec: 3600,
  dry_run: false,
  capture_retention_days: 14,
  capture_approval_wait_sec: 600,
  base_code_dir: '/home/dev/code',
  agent_capture_auto_approve: true,
};

let fake: FakeApi;

beforeEach(() => {
  fake = fakeApi({ getConfig: resolves(DAEMON_CONFIG), saveConfig: resolves(undefined) });
});

afterEach(() => {
  TourStore.setState(TourStore.getInitialState(), true);
});

async function show() {
  const view = render(<ConfigPanel />);
  await act(flush);
  return view;
}

const field = (key: string) => document.getElementById(`config-${key}`) as HTMLInputElement;
const rows = () =>
  [...document.querySelectorAll('.config-panel__row')].map((r) => [
    r.querySelector('.config-panel__key')?.textContent,
    r.querySelector('input')?.value,
  ]);
const saveButton = () => screen.getByRole('button', { name: /^(Save|Saving\.\.\.)$/ });
const toasts = () => ToastStore.getState().toasts.map((t) => [t.kind, t.title, t.message]);

async function retype(key: string, text: string) {
  await userEvent.clear(field(key));
  if (text !== '') await userEvent.type(field(key), text);
}

describe('ConfigPanel fields', () => {
  it('shows a spinner until the record arrives, and keeps it when the read fails', async () => {
    fake.getConfig.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    const { container } = await show();
    expect(fake.getConfig).toHaveBeenCalledTimes(1);
    expect(container.querySelector('.spinner--md')).not.toBeNull();
    expect(screen.queryByText('Configuration')).toBeNull();
  });

  it('lists every key but the hidden one, sorted, each value as text', async () => {
    await show();
    expect(screen.getByText('Configuration')).toBeTruthy();
    expect(rows()).toEqual([
      ['agent_capture_auto_approve', 'true'],
      ['base_code_dir', '/home/dev/code'],
      ['capture_approval_wait_sec', '600'],
      ['capture_retention_days', '14'],
      ['dry_run', 'false'],
      ['human_request_wait_sec', '3600'],
      ['max_attempts', '4'],
      ['max_auto_continue', '3'],
      ['model', 'claude-sonnet-5'],
      ['notify_on_review', 'false'],
      ['parallel_n', '2'],
      ['poll_interval_sec', '5'],
      ['port', '7420'],
      ['sevenday_threshold', '95'],
      ['usage_url', 'https://usage.example/api'],
      ['util_threshold', '0.9'],
      ['worktree_root', '/srv/wt'],
      ['tutorial', undefined],
    ]);
    expect(field('onboarding_completed')).toBeNull();
    expect(screen.queryByText('onboarding_completed')).toBeNull();
    // Each key's label points at its field.
    expect(screen.getByLabelText('parallel_n')).toBe(field('parallel_n'));
  });

  it.each([
    ['an empty record', {}],
    ['a record holding only the hidden key', { onboarding_completed: true }],
  ])('says there are no keys for %s', async (_, record) => {
    fake.getConfig.mockResolvedValueOnce(record);
    await show();
    expect(screen.getByText('No configuration keys found.')).toBeTruthy();
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it.each(['base_code_dir', 'port', 'usage_url'])('%s is read-only and never sent', async (key) => {
    await show();
    const input = field(key);
    expect(input.readOnly).toBe(true);
    expect(input.title).toBe('Takes effect only at startup — set it via env var or the settings table');
    const before = input.value;
    await userEvent.type(input, '9');
    expect(input.value).toBe(before);
    expect(saveButton()).toHaveProperty('disabled', true);

    await retype('model', 'claude-opus-5');
    await userEvent.click(saveButton());
    expect(fake.saveConfig.mock.calls).toEqual([[{ model: 'claude-opus-5' }]]);
    expect(field('model').readOnly).toBe(false);
    expect(field('model').title).toBe('');
  });

  // Where a new record comes from while the tab is open: the panel's own read
  // answering after the frame's, and the tour's end, which the frame saves.
  it.each([
    ['a second read answering late', (late: (record: ConfigRecord) => void) => late({ ...DAEMON_CONFIG, max_attempts: 9 }), '9'],
    ['the end of the tour, saved by the frame', () => void ConfigStore.getState().setConfigValue('onboarding_completed', true), '4'],
  ])('what was typed outlives a new record from %s; the other fields follow it', async (_, arrive, attempts) => {
    // The frame read the record first; the panel's own read is still on its way.
    ConfigStore.setState({ config: DAEMON_CONFIG });
    const read = deferred<ConfigRecord>();
    fake.getConfig.mockReturnValueOnce(read.promise);
    await show();
    await retype('parallel_n', '7');
    await act(async () => {
      arrive(read.resolve);
      await flush();
    });
    expect(field('parallel_n').value).toBe('7');
    expect(field('max_attempts').value).toBe(attempts);
    await userEvent.click(saveButton());
    await act(flush);
    expect(fake.saveConfig.mock.calls.at(-1)).toEqual([{ parallel_n: '7' }]);

    // Saved: the field follows the record again.
    act(() => ConfigStore.setState({ config: { ...DAEMON_CONFIG, parallel_n: 8 } }));
    expect(field('parallel_n').value).toBe('8');
    expect(saveButton()).toHaveProperty('disabled', true);
  });
});

describe('ConfigPanel save', () => {
  it('sends only the changed key as a string, then shows the merged record with Save disabled', async () => {
    await show();
    expect(saveButton()).toHaveProperty('disabled', true);
    const saved = deferred<void>();
    fake.saveConfig.mockReturnValueOnce(saved.promise);

    await retype('parallel_n', '3');
    expect(saveButton()).toHaveProperty('disabled', false);
    await userEvent.click(saveButton());
    expect(fake.saveConfig.mock.calls).toEqual([[{ parallel_n: '3' }]]);
    expect(saveButton().textContent).toBe('Saving...');
    expect(saveButton()).toHaveProperty('disabled', true);

    await act(async () => {
      saved.resolve();
      await flush();
    });
    expect(toasts()).toEqual([['success', 'Config saved', undefined]]);
    expect(saveButton().textContent).toBe('Save');
    expect(saveButton()).toHaveProperty('disabled', true);
    expect(field('parallel_n').value).toBe('3');
    // Every other key still shows what it had.
    const others = rows().filter(([key]) => key !== 'parallel_n' && key !== 'tutorial');
    expect(others).toHaveLength(16);
    for (const [key, text] of others) expect(text).toBe(String(DAEMON_CONFIG[key!]));
  });

  it('sends numbers and booleans as text and skips a field typed back to its old value', async () => {
    await show();
    await retype('util_threshold', '0.85');
    await retype('dry_run', 'true');
    await retype('max_attempts', '5');
    await retype('max_attempts', '4');
    await userEvent.click(saveButton());
    expect(fake.saveConfig.mock.calls).toEqual([[{ util_threshold: '0.85', dry_run: 'true' }]]);
  });

  it('typing the old value back leaves Save disabled', async () => {
    await show();
    await retype('parallel_n', '23');
    expect(saveButton()).toHaveProperty('disabled', false);
    await retype('parallel_n', '2');
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it('a field typed into again while its save is on the way keeps the newer text', async () => {
    await show();
    const saved = deferred<void>();
    fake.saveConfig.mockReturnValueOnce(saved.promise);
    await retype('parallel_n', '3');
    await userEvent.click(saveButton());
    await retype('parallel_n', '5');
    await act(async () => {
      saved.resolve();
      await flush();
    });
    expect(field('parallel_n').value).toBe('5');
    expect(saveButton()).toHaveProperty('disabled', false);
  });

  it("a refused save shows the daemon's message and keeps what was typed", async () => {
    await show();
    fake.saveConfig.mockRejectedValueOnce(
      new ApiError(500, '{"error":"settings saved but reload failed: bad parallel_n"}'),
    );
    await retype('parallel_n', 'lots');
    await userEvent.click(saveButton());
    await act(flush);
    expect(toasts()).toEqual([['error', "Couldn't save config", 'settings saved but reload failed: bad parallel_n']]);
    expect(field('parallel_n').value).toBe('lots');
    expect(ConfigStore.getState().config?.parallel_n).toBe(2);
    expect(saveButton().textContent).toBe('Save');
    expect(saveButton()).toHaveProperty('disabled', false);
  });
});

describe('ConfigPanel tutorial', () => {
  it('"Replay tutorial" starts the tour returning to the config tab', async () => {
    await show();
    expect(screen.getByText('Walks through the queue, runs, usage, and these settings.')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Replay tutorial' }));
    expect(TourStore.getState()).toMatchObject({ open: true, step: 0, returnTab: 'config' });
  });

  // The frame builds the tab afresh each time it shows: the tour's steps take
  // the panel away and its end brings it back.
  it.each([
    ['the tour took the user away', true, '7'],
    ['the user left the tab', false, '2'],
  ])('what was typed is there again when %s', async (_, byTour, shown) => {
    const view = await show();
    await retype('parallel_n', '7');
    if (byTour) await userEvent.click(screen.getByRole('button', { name: 'Replay tutorial' }));
    view.unmount();
    act(() => TourStore.getState().close());
    await show();
    expect(field('parallel_n').value).toBe(shown);
    expect(saveButton()).toHaveProperty('disabled', !byTour);
  });
});
