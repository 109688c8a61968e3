import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { StatusInfo } from '../../api/types';
import { formatClockTime, formatRelativeTime, formatResetIn, formatTimestamp, formatWeekdayTime } from '../../lib/format';
import { UsageStore } from '../../stores';
import { deferred, fakeApi, flush, makeStatus, rejects } from '../../test/fakeApi';
import { SchedulerPanel, stateBadgeVariant } from './SchedulerPanel';

const NOW = Date.parse('2026-12-16T12:00:00Z');
const ZERO = '0001-01-01T00:00:00Z';

function status(fields: Partial<StatusInfo> = {}): StatusInfo {
  return makeStatus({
    window_state: 'IDLE',
    resets_at: ZERO,
    seven_day_resets_at: ZERO,
    running_runs: null,
    rate_limit_until: ZERO,
    ...fields,
  });
}

async function show(record: StatusInfo) {
  fakeApi({ getStatus: () => Promise.resolve(record) });
  const view = render(<SchedulerPanel />);
  await act(flush);
  return view.container;
}
const pairs = (c: HTMLElement) => [...c.querySelectorAll('.usage-scheduler__pair')].map((p) => p.textContent);
const warnings = (c: HTMLElement) => [...c.querySelectorAll('.usage-scheduler__warning')].map((p) => p.textContent);

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true, now: NOW });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('SchedulerPanel', () => {
  test('a spinner card until the store has a status, also after a failed fetch', async () => {
    const api = fakeApi({ getStatus: rejects(new Error('down')) });
    const { container } = render(<SchedulerPanel />);
    await act(flush);
    expect(api.getStatus).toHaveBeenCalledTimes(1);
    expect(container.querySelector('.usage-spinner .spinner')).not.toBeNull();
    act(() => UsageStore.getState().applyStatus(status()));
    expect(container.querySelector('.spinner')).toBeNull();
    expect(screen.getByRole('heading', { name: 'Scheduler' })).toBeTruthy();
  });

  test('zero times of the daemon count as absent; no batch, no slots', async () => {
    const c = await show(status({ running_runs: [{ run_id: 1, task_id: 4, title: 'T', attempt: 1, started_at: ZERO }] }));
    expect(pairs(c)).toEqual(['StateIDLE']);
    expect(warnings(c)).toEqual([]);
    const chip = c.querySelector('.usage-running__chip') as HTMLElement;
    expect(chip.textContent).toBe('QL4Tatt 1');
  });

  test('every pair, the warnings and the running chips of a full record', async () => {
    const record = status({
      window_state: 'OPEN',
      batch: {
        parallel_n: 3,
        running_count: 2,
        launched_this_window: 5,
        window_cost: 1.234,
        util_threshold: 0,
        current_util: 0,
        max_attempts: 0,
        run_timeout_min: 0,
        model: '',
      },
      next_candidate: 'QL9 Fix login',
      resets_at: '2026-12-16T11:30:00Z',
      seven_day_resets_at: '2026-12-18T17:00:00Z',
      blocked_reason: 'window saturated',
      rate_limit_until: '2026-12-16T12:10:00Z',
      rate_limit_attempt: 3,
      running_runs: [
        { run_id: 7, task_id: 12, title: 'A very long title that is cut by style', attempt: 2, started_at: '2026-12-16T11:58:30Z' },
        { run_id: 8, task_id: 13, title: 'Second', attempt: 1, started_at: '' },
      ],
    });
    const c = await show(record);
    const weekly = `${formatWeekdayTime('2026-12-18T17:00:00Z')} (${formatResetIn('2026-12-18T17:00:00Z', NOW)})`;
    expect(pairs(c)).toEqual([
      'StateOPEN',
      'Slots2/3',
      'Launched5',
      'Window cost$1.23',
      'NextQL9 Fix login',
      '5h resets30 minutes ago',
      `7d resets${weekly}`,
    ]);
    expect(weekly).toMatch(/ \(2d 5h\)$/);
    expect(c.querySelector('.badge')?.className).toContain('badge--active');
    expect(warnings(c)).toEqual([
      'blocked: window saturated',
      `usage API rate limited (attempt 3), retry ${formatRelativeTime('2026-12-16T12:10:00Z', NOW)}`,
    ]);

    expect(screen.getByRole('heading', { name: 'Running' })).toBeTruthy();
    const chips = [...c.querySelectorAll('.usage-running__chip')];
    expect(chips.map((x) => x.textContent)).toEqual([
      `QL12A very long title that is cut by styleatt 21m 30s@ ${formatClockTime('2026-12-16T11:58:30Z', NOW)}`,
      'QL13Secondatt 1',
    ]);
    expect(chips[0].querySelector('.usage-running__started')?.getAttribute('title')).toBe(
      `started ${formatTimestamp('2026-12-16T11:58:30Z')}`,
    );

    // The five-second clock moves the elapsed time.
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(c.querySelector('.usage-running__elapsed')?.textContent).toBe('1m 35s');
  });

  test('live status records replace the shown one', async () => {
    const first = deferred<StatusInfo>();
    fakeApi({ getStatus: () => first.promise });
    const { container } = render(<SchedulerPanel />);
    first.resolve(status({ window_state: 'SATURATED' }));
    await act(flush);
    expect(pairs(container)).toEqual(['StateSATURATED']);
    expect(container.querySelector('.badge')?.className).toContain('badge--paused');
    act(() => UsageStore.getState().applyStatus(status({ window_state: 'IDLE' })));
    expect(container.querySelector('.badge')?.className).toContain('badge--default');
    expect(container.querySelector('.usage-running')).toBeNull();
  });

  test.each([
    ['open', 'running'],
    ['saturated', 'rate_limited'],
    ['idle', 'default'],
    ['paused', 'default'],
    ['', 'default'],
    ['constructor', 'default'],
  ])('state %j takes the badge variant %s', (state, variant) => expect(stateBadgeVariant(state)).toBe(variant));
});
