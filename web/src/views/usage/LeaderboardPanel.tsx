import { memo } from 'react';
import { api } from '../../api/client';
import { formatMonthDay, formatMonthDayTime, formatRoundedCost, formatSeconds } from './formats';
import { UsagePanel, useFetchOnce } from './panel';
import type { LeaderboardRecord } from './records';

const fetchLeaderboard = () => api().getLeaderboard() as Promise<unknown> as Promise<LeaderboardRecord>;

export const RANK_COLOURS = ['#F59E0B', '#8A8378', '#6B6560', '#5C5347', '#3D3A36'] as const;
export const TODAY_COLOUR = '#F97316';

export const rankColour = (rank: number): string =>
  RANK_COLOURS[Math.min(Math.max(Math.floor(rank), 1), RANK_COLOURS.length) - 1];

interface Entry {
  rank: number;
  is_today?: boolean;
}

interface Board<E extends Entry> {
  key: string;
  title: string;
  list: E[];
  today: E | undefined;
  value: (e: E) => string;
  date: (e: E) => string;
  // Bar length in percent of the track, given the rows shown.
  bar: (shown: E[]) => (e: E) => number;
}

// Largest value among the shown rows, never below the floor, as 100 %.
const relative =
  <E extends Entry>(measure: (e: E) => number, floor: number) =>
  (shown: E[]) => {
    const top = Math.max(floor, ...shown.map(measure));
    return (e: E) => (measure(e) / top) * 100;
  };

function boardsOf(r: LeaderboardRecord) {
  const fastest: Board<NonNullable<LeaderboardRecord['today_fastest_burn']>> = {
    key: 'fastest',
    title: 'FASTEST TO 100%',
    list: r.fastest_burns ?? [],
    today: r.today_fastest_burn,
    value: (e) => formatSeconds(e.duration_s),
    date: (e) => formatMonthDayTime(e.started_at),
    // Measured against the slowest listed climb, so every listed row is full
    // and only a today row below the list can be shorter.
    bar: () => {
      const list = r.fastest_burns ?? [];
      const R = list.length ? list[list.length - 1].duration_s : 0;
      return (e) => Math.min(100, (R / Math.max(1, e.duration_s)) * 100);
    },
  };
  const spend: Board<NonNullable<LeaderboardRecord['today_daily_spend']>> = {
    key: 'spend',
    title: 'TOP SPEND DAYS',
    list: r.highest_daily_spend ?? [],
    today: r.today_daily_spend,
    value: (e) => formatRoundedCost(e.peak_spend),
    date: (e) => formatMonthDay(e.date),
    bar: relative((e) => e.peak_spend, 0.01),
  };
  const rate: Board<NonNullable<LeaderboardRecord['today_max_burn_rate']>> = {
    key: 'rate',
    title: 'MAX $/HR BURN',
    list: r.max_burn_rates ?? [],
    today: r.today_max_burn_rate,
    value: (e) => formatRoundedCost(e.rate_per_h) + '/h',
    date: (e) => formatMonthDay(e.date),
    bar: relative((e) => e.rate_per_h, 0.01),
  };
  const tasks: Board<NonNullable<LeaderboardRecord['today_most_tasks']>> = {
    key: 'tasks',
    title: 'MOST TASKS / DAY',
    list: r.most_tasks_daily ?? [],
    today: r.today_most_tasks,
    value: (e) => String(e.count),
    date: (e) => formatMonthDay(e.date),
    bar: relative((e) => e.count, 1),
  };
  return { fastest, spend, rate, tasks };
}

function LeaderRow({
  rank,
  value,
  date,
  length,
  colour,
  accent,
  today,
}: {
  rank: number;
  value: string;
  date: string;
  length: number;
  colour: string;
  accent: string | undefined;
  today: boolean;
}) {
  const width = `${Math.max(0, length)}%`;
  return (
    <div className={`usage-leader__row${today ? ' usage-leader__row--today' : ''}`} data-testid="leader-row">
      <span className="usage-leader__rank" style={{ color: colour }}>
        {rank}
      </span>
      <span className="usage-leader__value" style={{ color: accent }}>
        {value}
      </span>
      <span className="usage-leader__track">
        {!today && <span className="usage-leader__fill usage-leader__fill--under" style={{ width }} />}
        <span className="usage-leader__fill usage-leader__fill--over" style={{ width, background: colour }} />
      </span>
      <span className="usage-leader__date" style={{ color: accent }}>
        {date}
      </span>
    </div>
  );
}

function BoardView<E extends Entry>({ board }: { board: Board<E> }) {
  const { list, today } = board;
  const todayRow = today && today.rank > list.length ? today : null;
  const length = board.bar(todayRow ? [...list, todayRow] : list);
  return (
    <div className="usage-leader" data-board={board.key}>
      <div className="usage-leader__title">{board.title}</div>
      {list.map((e, i) => {
        const colour = e.is_today ? TODAY_COLOUR : rankColour(e.rank);
        return (
          <LeaderRow
            key={i}
            rank={e.rank}
            value={board.value(e)}
            date={board.date(e)}
            length={length(e)}
            colour={colour}
            accent={e.is_today ? TODAY_COLOUR : undefined}
            today={false}
          />
        );
      })}
      {todayRow && (
        <>
          <div className="usage-leader__divider" role="separator">
            <span className="usage-leader__dash" />
            <span className="usage-leader__today-word">today</span>
            <span className="usage-leader__dash" />
          </div>
          <LeaderRow
            rank={todayRow.rank}
            value={board.value(todayRow)}
            date={board.date(todayRow)}
            length={length(todayRow)}
            colour={TODAY_COLOUR}
            accent={TODAY_COLOUR}
            today
          />
        </>
      )}
    </div>
  );
}

// Memoised: the column's one-second clock must not rebuild it.
export const LeaderboardPanel = memo(function LeaderboardPanel() {
  const fetched = useFetchOnce(fetchLeaderboard);
  if (fetched.state !== 'done' || !fetched.record) return null;
  const { fastest, spend, rate, tasks } = boardsOf(fetched.record);
  const lower = [spend, rate, tasks];
  if (fastest.list.length === 0 && lower.every((b) => b.list.length === 0)) return null;
  return (
    <UsagePanel title="USAGE LEADERBOARD">
      {fastest.list.length > 0 && <BoardView board={fastest} />}
      {lower.some((b) => b.list.length > 0) && (
        <div className="usage-leader__grid">
          <div className="usage-leader__cell">{spend.list.length > 0 && <BoardView board={spend} />}</div>
          <div className="usage-leader__cell">{rate.list.length > 0 && <BoardView board={rate} />}</div>
          <div className="usage-leader__cell">{tasks.list.length > 0 && <BoardView board={tasks} />}</div>
        </div>
      )}
    </UsagePanel>
  );
});
