import { act, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { UsageAnswer } from '../../api/client';
import { UsageStore } from '../../stores';
import { deferred, fakeApi, flush, rejects, resolves, type FakeApi } from '../../test/fakeApi';
import { emptyLeaderboard, makeAchievements, makeStreak } from './testRecords';
import UsageView from './UsageView';

const NOW = Date.parse('2026-12-16T12:00:00Z');

function install(overrides: Parameters<typeof fakeApi>[0] = {}): FakeApi {
  return fakeApi({
    getUsage: resolves({}),
    getStatus: () => new Promise(() => {}),
    getStreak: resolves(makeStreak() as never),
    getAchievements: resolves(makeAchievements() as never),
    getLeaderboard: resolves(
      emptyLeaderboard({ most_tasks_daily: [{ rank: 1, date: '2026-12-10', count: 4 }] }) as never,
    ),
    getUsageHistory: resolves([]),
    listRuns: resolves([]),
    getCostEfficiency: resolves({ models: [], points: [], totals: [] }),
    ...overrides,
  });
}

const titles = () => screen.queryAllByRole('heading', { level: 2 }).map((h) => h.textContent);

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true, now: NOW });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('UsageColumn', () => {
  test('one spinner card until the usage answer, then every block in order', async () => {
    const usage = deferred<UsageAnswer>();
    const api = install({ getUsage: () => usage.promise });
    const { container } = render(<UsageView />);
    await act(flush);
    expect(container.querySelectorAll('.usage-spinner .spinner')).toHaveLength(2); // column and scheduler
    expect(titles()).toEqual([]);
    // No panel asks for its record before the column is built.
    expect(api.getStreak).not.toHaveBeenCalled();
    expect(api.listRuns).not.toHaveBeenCalled();

    usage.resolve({ five_hour_util: 40, scoped_weekly: [{ model: 'claude-opus-4-6', percent: 12 }] });
    await act(flush);
    expect(titles()).toEqual([
      'API UTILIZATION',
      'WEEKLY BY MODEL',
      'STREAK',
      'ACHIEVEMENTS',
      'USAGE LEADERBOARD',
      'BURN RATE',
      'DAILY SPEND',
      'COST EFFICIENCY',
      'TOKEN ACTIVITY',
    ]);
    expect(container.querySelectorAll('.usage-spinner')).toHaveLength(1); // the scheduler still waits
    expect(container.firstElementChild?.className).toBe('usage-column');
    expect(container.lastElementChild?.classList.contains('usage-spinner')).toBe(true);
    expect(api.getUsage).toHaveBeenCalledTimes(1);
  });

  test('a failed usage fetch keeps the spinner until the store gets a value', async () => {
    install({ getUsage: rejects(new Error('down')) });
    const { container } = render(<UsageView />);
    await act(flush);
    expect(titles()).toEqual([]);
    expect(container.querySelector('.usage-column')).toBeNull();
    act(() => UsageStore.getState().applyUsage({ seven_day_util: 7 }));
    await act(flush);
    expect(titles()[0]).toBe('API UTILIZATION');
  });

  test('an empty reading draws 0 % and "--"; no weekly block without entries', async () => {
    install({ getUsage: resolves({ scoped_weekly: [] }) });
    render(<UsageView />);
    await act(flush);
    const util = screen.getByRole('heading', { name: 'API UTILIZATION' }).closest('section') as HTMLElement;
    expect(util.textContent).toBe('API UTILIZATION5H WINDOW0%7D WINDOW0%5H RESETS IN--7D RESETS IN--');
    expect(titles()).not.toContain('WEEKLY BY MODEL');
  });

  test('bars round and cap at the track; countdowns tick; a past reset reads now', async () => {
    install({
      getUsage: resolves({
        five_hour_util: 104.6,
        seven_day_util: 33.4,
        five_hour_resets_at: '2026-12-16T12:01:05Z',
        seven_day_resets_at: '2026-12-18T17:30:00Z',
      }),
    });
    const { container } = render(<UsageView />);
    await act(flush);
    const bars = [...container.querySelectorAll('.usage-bar')] as HTMLElement[];
    expect(bars.map((b) => b.textContent)).toEqual(['5H WINDOW105%', '7D WINDOW33%']);
    expect((bars[0].querySelector('.usage-bar__fill') as HTMLElement).style.width).toBe('100%');
    expect((bars[1].querySelector('.usage-bar__fill') as HTMLElement).style.width).toBe('33%');
    const rows = () => [...container.querySelectorAll('.usage-util__row')].map((r) => r.textContent);
    const weekday = `(${new Date(Date.parse('2026-12-18T17:30:00Z')).toLocaleDateString('en-US', { weekday: 'short' })}`;
    expect(rows()[0]).toBe('5H RESETS IN1m 5s');
    expect(rows()[1]).toMatch(/^7D RESETS IN2d 5h \(/);
    expect(rows()[1]).toContain(weekday);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(rows()[0]).toBe('5H RESETS IN1m 3s');
    await act(() => vi.advanceTimersByTimeAsync(63_000));
    expect(rows()[0]).toBe('5H RESETS INnow');
  });

  test('weekly bars follow the given order with their labels and rounded percents', async () => {
    install({
      getUsage: resolves({
        scoped_weekly: [
          { model: 'claude-haiku-4-5-20251001', percent: 49.5 },
          { model: 'claude-opus-4-6', percent: 3.2 },
          { model: '', percent: undefined as unknown as number },
        ],
      }),
    });
    render(<UsageView />);
    await act(flush);
    const weekly = screen.getByRole('heading', { name: 'WEEKLY BY MODEL' }).closest('section') as HTMLElement;
    expect([...weekly.querySelectorAll('.usage-bar')].map((b) => b.textContent)).toEqual([
      'HAIKU-4-550%',
      'OPUS-43%',
      'UNKNOWN0%',
    ]);
  });

  test('each panel asks once, through StrictMode, clock ticks and new readings', async () => {
    const api = install();
    render(
      <StrictMode>
        <UsageView />
      </StrictMode>,
    );
    await act(flush);
    act(() => UsageStore.getState().applyUsage({ five_hour_util: 80 }));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    for (const name of ['getUsage', 'getStatus', 'getStreak', 'getAchievements', 'getLeaderboard'] as const)
      expect([name, api[name].mock.calls.length]).toEqual([name, 1]);
    expect(api.getUsageHistory).toHaveBeenCalledTimes(1);
    expect(api.getUsageHistory).toHaveBeenCalledWith(24);
    expect(api.getCostEfficiency).toHaveBeenCalledWith(30);
    expect(api.listRuns.mock.calls.map((c) => c[0])).toEqual([{ limit: 500 }, { limit: 1000 }]);
  });

  test('opening the tab again builds it afresh and asks again', async () => {
    const api = install();
    const first = render(<UsageView />);
    await act(flush);
    first.unmount();
    render(<UsageView />);
    await act(flush);
    expect(api.getStreak).toHaveBeenCalledTimes(2);
    expect(api.getLeaderboard).toHaveBeenCalledTimes(2);
  });

  test.each([
    ['failed requests', { getStreak: rejects(new Error('x')), getAchievements: rejects(new Error('x')), getLeaderboard: rejects(new Error('x')) }],
    [
      'empty records',
      {
        getStreak: resolves(makeStreak({ total_runs: 0 }) as never),
        getAchievements: resolves(makeAchievements({ total: 0, achievements: [] }) as never),
        getLeaderboard: resolves(emptyLeaderboard({ today_daily_spend: { rank: 1, date: '2026-12-16', peak_spend: 0, is_today: true } }) as never),
      },
    ],
  ])('streak, achievements and leaderboard stay hidden after %s', async (_, overrides) => {
    install(overrides);
    render(<UsageView />);
    await act(flush);
    expect(titles()).toEqual(['API UTILIZATION', 'BURN RATE', 'DAILY SPEND', 'COST EFFICIENCY', 'TOKEN ACTIVITY']);
  });

  test('the rest of the column is not held up by a panel still waiting', async () => {
    install({ getStreak: () => new Promise(() => {}) });
    render(<UsageView />);
    await act(flush);
    expect(titles()).not.toContain('STREAK');
    expect(titles()).toContain('ACHIEVEMENTS');
    expect(screen.queryByText('day streak')).toBeNull();
  });
});
