import { memo } from 'react';
import { api } from '../../api/client';
import { formatCount, formatDollars, formatIsoDay } from './formats';
import { UsagePanel, useFetchOnce } from './panel';
import type { StreakRecord } from './records';

const fetchStreak = () => api().getStreak() as Promise<unknown> as Promise<StreakRecord>;

function longestRange(start?: string, end?: string): string {
  if (!start || !end) return '';
  return start === end ? formatIsoDay(start) : `${formatIsoDay(start)}–${formatIsoDay(end)}`;
}

// Memoised: the column's one-second clock must not rebuild it.
export const StreakPanel = memo(function StreakPanel() {
  const fetched = useFetchOnce(fetchStreak);
  if (fetched.state !== 'done' || !fetched.record?.total_runs) return null;
  const s = fetched.record;
  const current = s.current_streak ?? 0;
  const activeDays = s.active_days ?? 0;
  const cost = s.total_cost_usd ?? 0;
  const range = longestRange(s.longest_start, s.longest_end);
  const stats: [string, React.ReactNode][] = [
    ['LIFETIME', formatDollars(cost)],
    ['TASKS', formatCount(s.total_tasks ?? 0)],
    ['RUNS', formatCount(s.total_runs)],
    ['ACTIVE DAYS', activeDays],
    ['$/DAY', formatDollars(activeDays > 0 ? cost / activeDays : 0)],
    [
      'LINES',
      <>
        <span className="usage-streak__added">+{formatCount(s.lines_added ?? 0)}</span>{' '}
        <span className="usage-streak__removed">−{formatCount(s.lines_removed ?? 0)}</span>
      </>,
    ],
  ];
  return (
    <UsagePanel title="STREAK" aside={s.first_day ? `since ${formatIsoDay(s.first_day)}` : undefined}>
      <div className="usage-streak__top">
        <div className="usage-streak__current">
          <span className={`usage-streak__number${current > 0 ? ' usage-streak__number--on' : ''}`}>{current}</span>
          <span className="usage-streak__unit">day streak</span>
        </div>
        <div className="usage-streak__longest">
          <div className="usage-streak__label">LONGEST</div>
          <div className="usage-streak__longest-value">
            {s.longest_streak ?? 0}d{range && ` ${range}`}
          </div>
        </div>
      </div>
      <dl className="usage-streak__grid">
        {stats.map(([label, value]) => (
          <div key={label} className="usage-streak__stat">
            <dt className="usage-streak__label">{label}</dt>
            <dd className="usage-streak__value">{value}</dd>
          </div>
        ))}
      </dl>
    </UsagePanel>
  );
});
