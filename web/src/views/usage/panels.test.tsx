import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { fakeApi, flush, resolves } from '../../test/fakeApi';
import { AchievementsPanel } from './AchievementsPanel';
import { LeaderboardPanel, RANK_COLOURS, TODAY_COLOUR } from './LeaderboardPanel';
import type { LeaderboardRecord } from './records';
import { StreakPanel } from './StreakPanel';
import { emptyLeaderboard, makeAchievements, makeStreak } from './testRecords';

const rgb = (hex: string) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

describe('StreakPanel', () => {
  async function show(fields: Parameters<typeof makeStreak>[0]) {
    fakeApi({ getStreak: resolves(makeStreak(fields) as never) });
    const view = render(<StreakPanel />);
    await act(flush);
    return view.container;
  }

  test('streak, longest range and the lifetime grid', async () => {
    const c = await show({});
    expect(c.querySelector('.usage-panel__aside')?.textContent).toBe('since Feb 1');
    expect(c.querySelector('.usage-streak__number')?.className).toContain('--on');
    expect(c.querySelector('.usage-streak__current')?.textContent).toBe('3day streak');
    expect(c.querySelector('.usage-streak__longest')?.textContent).toBe('LONGEST4d Mar 4–Mar 7');
    expect([...c.querySelectorAll('.usage-streak__stat')].map((s) => s.textContent)).toEqual([
      'LIFETIME$50.00',
      'TASKS12',
      'RUNS25',
      'ACTIVE DAYS10',
      '$/DAY$5.00',
      'LINES+1.5k −250',
    ]);
    expect(c.querySelector('.usage-streak__removed')?.textContent?.[0]).toBe('\u2212');
  });

  test('a zero streak in muted, one-day longest range, no first day, no active days', async () => {
    const c = await show({
      current_streak: 0,
      longest_start: '2026-03-07',
      longest_end: '2026-03-07',
      first_day: undefined,
      active_days: 0,
      total_cost_usd: 1234.5,
    });
    expect(c.querySelector('.usage-streak__number')?.className).toBe('usage-streak__number');
    expect(c.querySelector('.usage-streak__number')?.textContent).toBe('0');
    expect(c.querySelector('.usage-streak__longest-value')?.textContent).toBe('4d Mar 7');
    expect(c.querySelector('.usage-panel__aside')).toBeNull();
    const stats = [...c.querySelectorAll('.usage-streak__stat')].map((s) => s.textContent);
    expect(stats[0]).toBe('LIFETIME$1,235');
    expect(stats[4]).toBe('$/DAY$0.00');
  });

  test('without both ends of the longest streak only the days show', async () => {
    const c = await show({ longest_end: undefined });
    expect(c.querySelector('.usage-streak__longest-value')?.textContent).toBe('4d');
  });
});

describe('AchievementsPanel', () => {
  test('tiles in order with their signs, unlocked state and the count', async () => {
    fakeApi({ getAchievements: resolves(makeAchievements() as never) });
    const { container } = render(<AchievementsPanel />);
    await act(flush);
    expect(container.querySelector('.usage-panel__aside')?.textContent).toBe('1/3');
    const tiles = screen.getAllByTestId('achievement');
    expect(tiles.map((t) => t.textContent)).toEqual(['💧', '🌙', '🏅']);
    expect(tiles.map((t) => t.classList.contains('usage-achievement--unlocked'))).toEqual([true, false, false]);
  });

  test('hover boxes: the unlock date when unlocked, progress when locked and started', async () => {
    fakeApi({ getAchievements: resolves(makeAchievements() as never) });
    render(<AchievementsPanel />);
    await act(flush);
    const [unlocked, started, untouched] = screen.getAllByTestId('achievement');

    fireEvent.mouseEnter(unlocked);
    const tip = screen.getByRole('tooltip');
    expect(tip.querySelector('.usage-achievement__name')?.className).toContain('--unlocked');
    const date = new Date('2026-03-07T12:00:00Z').toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
    expect(tip.textContent).toBe(`First DropFinish a run${date}`);
    expect(tip.querySelector('.usage-achievement__progress')).toBeNull();
    fireEvent.mouseLeave(unlocked);
    expect(screen.queryByRole('tooltip')).toBeNull();

    fireEvent.mouseEnter(started);
    expect(screen.getByRole('tooltip').textContent).toBe('Night OwlRun after midnight5 / 11');
    expect((document.querySelector('.usage-achievement__progress-fill') as HTMLElement).style.width).toBe('46%');
    fireEvent.mouseLeave(started);

    fireEvent.mouseEnter(untouched);
    expect(screen.getByRole('tooltip').textContent).toBe('MysteryUnknown sign');
  });
});

describe('LeaderboardPanel', () => {
  async function show(record: LeaderboardRecord) {
    fakeApi({ getLeaderboard: resolves(record as never) });
    const view = render(<LeaderboardPanel />);
    await act(flush);
    return view.container;
  }
  const board = (c: HTMLElement, key: string) => c.querySelector(`[data-board="${key}"]`) as HTMLElement | null;
  const rows = (b: HTMLElement) =>
    [...b.querySelectorAll('.usage-leader__row')].map((r) => ({
      text: [...r.children].map((x) => x.textContent).join('|'),
      rank: (r.querySelector('.usage-leader__rank') as HTMLElement).style.color,
      date: (r.querySelector('.usage-leader__date') as HTMLElement).style.color,
      fills: [...r.querySelectorAll('.usage-leader__fill')].map((f) => (f as HTMLElement).style.width),
      over: (r.querySelector('.usage-leader__fill--over') as HTMLElement).style.background,
    }));

  test('rank colours by rank, the sixth taking the fifth, and a listed today row in the today colour', async () => {
    const days = ['2026-12-10', '2026-12-09', '2026-12-08', '2026-12-07', '2026-12-06', '2026-12-05'];
    const c = await show(
      emptyLeaderboard({
        most_tasks_daily: days.map((date, i) => ({ rank: i + 1, date, count: 12 - 2 * i, is_today: i === 2 })),
      }),
    );
    const tasks = rows(board(c, 'tasks') as HTMLElement);
    expect(tasks.map((r) => r.rank)).toEqual([
      rgb(RANK_COLOURS[0]),
      rgb(RANK_COLOURS[1]),
      rgb(TODAY_COLOUR),
      rgb(RANK_COLOURS[3]),
      rgb(RANK_COLOURS[4]),
      rgb(RANK_COLOURS[4]),
    ]);
    expect(tasks[2].date).toBe(rgb(TODAY_COLOUR));
    expect(tasks[2].over).toBe(rgb(TODAY_COLOUR));
    expect(tasks[0].date).toBe('');
    expect(tasks[0].text).toBe('1|12||Dec 10');
    // Against the largest count; each listed row has the danger fill under it.
    expect(tasks.map((r) => r.fills)).toEqual(
      [100, 83.33333333333334, 66.66666666666666, 50, 33.33333333333333, 16.666666666666664].map((p) => [`${p}%`, `${p}%`]),
    );
    expect(c.querySelector('[role="separator"]')).toBeNull();
    // The fastest board and the other cells are left out or empty.
    expect(board(c, 'fastest')).toBeNull();
    expect([...c.querySelectorAll('.usage-leader__cell')].map((x) => x.childElementCount)).toEqual([0, 0, 1]);
  });

  test('a today entry ranked below the list gets the divider and its own row', async () => {
    const c = await show(
      emptyLeaderboard({
        highest_daily_spend: [
          { rank: 1, date: '2026-12-10', peak_spend: 42.4 },
          { rank: 2, date: '2026-12-09', peak_spend: 3.25 },
          { rank: 3, date: '2026-12-08', peak_spend: 0.5 },
        ],
        today_daily_spend: { rank: 4, date: '2026-12-16', peak_spend: 0, is_today: true },
        max_burn_rates: [{ rank: 1, date: '2026-12-10', rate_per_h: 2 }],
        today_max_burn_rate: { rank: 1, date: '2026-12-10', rate_per_h: 2, is_today: true },
      }),
    );
    const spend = board(c, 'spend') as HTMLElement;
    expect(spend.querySelector('[role="separator"]')?.textContent).toBe('today');
    const r = rows(spend);
    expect(r.map((x) => x.text)).toEqual(['1|$42||Dec 10', '2|$3.3||Dec 9', '3|$0.50||Dec 8', '4|$0.00||Dec 16']);
    expect(r[3].rank).toBe(rgb(TODAY_COLOUR));
    expect(r[3].date).toBe(rgb(TODAY_COLOUR));
    expect(r[3].fills).toEqual(['0%']);
    expect(r[3].over).toBe(rgb(TODAY_COLOUR));
    // A today entry already in the list adds no row.
    const rate = board(c, 'rate') as HTMLElement;
    expect(rows(rate).map((x) => x.text)).toEqual(['1|$2.0/h||Dec 10']);
    expect(rate.querySelector('[role="separator"]')).toBeNull();
  });

  test('the fastest board fills every listed bar; a slower today row draws a shorter one', async () => {
    const burns = [1800, 2400, 3000, 3300, 3600].map((duration_s, i) => ({
      rank: i + 1,
      started_at: `2026-12-0${i + 1}T10:00:00Z`,
      duration_s,
    }));
    const c = await show(
      emptyLeaderboard({
        fastest_burns: burns,
        today_fastest_burn: { rank: 7, started_at: '2026-12-16T08:00:00Z', duration_s: 7200, is_today: true },
      }),
    );
    const fastest = board(c, 'fastest') as HTMLElement;
    expect(fastest.querySelector('.usage-leader__title')?.textContent).toBe('FASTEST TO 100%');
    const r = rows(fastest);
    expect(r.map((x) => x.fills)).toEqual([...burns.map(() => ['100%', '100%']), ['50%']]);
    expect(r.map((x) => x.text.split('|')[1])).toEqual(['30m', '40m', '50m', '55m', '1h 0m', '2h 0m']);
    // Only the fastest board: no grid below it.
    expect(c.querySelector('.usage-leader__grid')).toBeNull();
  });
});
