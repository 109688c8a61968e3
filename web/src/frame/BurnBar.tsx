import { memo } from 'react';
import { useUsageStore } from '../stores';
import { nowTicker } from '../lib/ticker';
import { formatCountdown, formatResetIn, formatWeekdayTime } from '../lib/format';
import { usageSummary } from './utilisation';

export const BurnBar = memo(function BurnBar() {
  const usage = useUsageStore((s) => s.usage);
  const now = nowTicker(1000);
  const { pct, maxed, resetsAt, weeklyResetsAt } = usageSummary(usage);
  const tone = maxed ? 'burn-bar--maxed' : '';
  let weekly: { text: string; title: string } | null = null;
  if (weeklyResetsAt) {
    const at = formatWeekdayTime(weeklyResetsAt);
    const inText = formatResetIn(weeklyResetsAt, now);
    weekly = {
      text: `(weekly resets at ${at} · ${inText})`,
      title: `7-day window resets ${at} (in ${inText})`,
    };
  }
  return (
    <section className={`burn-bar ${tone}`} data-tour="burn-bar">
      <div className="burn-bar__figure">
        {pct}
        <span className="burn-bar__pct-sign">%</span>
      </div>
      <div className="burn-bar__main">
        <div className="burn-bar__track">
          <div className="burn-bar__fill" style={{ width: `${Math.min(pct, 100)}%` }} />
        </div>
        <div className="burn-bar__under">
          <span className="burn-bar__countdown">{formatCountdown(resetsAt, now)}</span>
          {weekly && (
            <span className="burn-bar__weekly" title={weekly.title}>
              {weekly.text}
            </span>
          )}
        </div>
      </div>
    </section>
  );
});
