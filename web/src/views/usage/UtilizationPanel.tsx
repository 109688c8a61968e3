import type { UsageAnswer } from '../../api/client';
import { formatCountdown, formatResetIn, formatWeekdayTime } from '../../lib/format';
import { weeklyLabel } from './formats';
import { UsagePanel } from './panel';

export function UtilizationBar({ label, percent }: { label: string; percent: number }) {
  return (
    <div className="usage-bar">
      <span className="usage-bar__label" title={label}>
        {label}
      </span>
      <span className="usage-bar__track">
        <span className="usage-bar__fill" style={{ width: `${Math.min(Math.max(percent, 0), 100)}%` }} />
      </span>
      <span className="usage-bar__percent">{percent}%</span>
    </div>
  );
}

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="usage-util__row">
      <span className="usage-util__row-label">{label}</span>
      <span className="usage-util__row-value">{children}</span>
    </div>
  );
}

export function UtilizationPanel({ usage, now }: { usage: UsageAnswer; now: number }) {
  const weekly = usage.seven_day_resets_at || null;
  const weekday = formatWeekdayTime(weekly);
  return (
    <UsagePanel title="API UTILIZATION">
      <UtilizationBar label="5H WINDOW" percent={Math.round(usage.five_hour_util ?? 0)} />
      <UtilizationBar label="7D WINDOW" percent={Math.round(usage.seven_day_util ?? 0)} />
      <Row label="5H RESETS IN">{formatCountdown(usage.five_hour_resets_at || null, now)}</Row>
      <Row label="7D RESETS IN">
        {formatResetIn(weekly, now)}
        {weekday && <span className="usage-util__weekday"> ({weekday})</span>}
      </Row>
    </UsagePanel>
  );
}

export function WeeklyByModelPanel({ entries }: { entries: NonNullable<UsageAnswer['scoped_weekly']> }) {
  return (
    <UsagePanel title="WEEKLY BY MODEL">
      {entries.map((e, i) => (
        <UtilizationBar key={i} label={weeklyLabel(e.model)} percent={Math.round(e.percent ?? 0)} />
      ))}
    </UsagePanel>
  );
}
