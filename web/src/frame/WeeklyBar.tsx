import { memo } from 'react';
import { useUsageStore } from '../stores';
import { nowTicker } from '../lib/ticker';
import { formatResetIn, formatWeekdayTime } from '../lib/format';
import { roundPercent, scopedWeeklyLabel, usageSummary } from './utilisation';

function WeeklyRow({ label, percent }: { label: string; percent: number }) {
  return (
    <div className="weekly-bar__row">
      <span className="weekly-bar__label">{label}</span>
      <div className="weekly-bar__track">
        <div className="weekly-bar__fill" style={{ width: `${Math.min(Math.max(percent, 0), 100)}%` }} />
      </div>
      <span className="weekly-bar__pct">{`${percent}%`}</span>
    </div>
  );
}

export const WeeklyBar = memo(function WeeklyBar() {
  const usage = useUsageStore((s) => s.usage);
  const now = nowTicker(30000);
  const { weeklyResetsAt } = usageSummary(usage);
  const scoped = Array.isArray(usage?.scoped_weekly) ? usage.scoped_weekly : [];
  return (
    <section className="weekly-bar">
      <div className="weekly-bar__head">
        <span className="weekly-bar__title">WEEKLY BURN</span>
        {weeklyResetsAt && (
          <span className="weekly-bar__resets">{`RESETS IN ${formatResetIn(weeklyResetsAt, now)}`}</span>
        )}
      </div>
      <WeeklyRow label="7D" percent={roundPercent(usage?.seven_day_util)} />
      {scoped.map((entry, i) => (
        <WeeklyRow key={`${i}:${entry.model}`} label={scopedWeeklyLabel(String(entry.model ?? ''))} percent={roundPercent(entry.percent)} />
      ))}
      {weeklyResetsAt && (
        <div className="weekly-bar__foot">{`(weekly resets at ${formatWeekdayTime(weeklyResetsAt)})`}</div>
      )}
    </section>
  );
});
