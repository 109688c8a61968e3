import type { UsageSnapshot } from '../api/types';

const FROM = [0x8a, 0x83, 0x78];
const TO = [0xef, 0x44, 0x44];

// The header's colour slides from dim to danger as the five-hour window fills.
export function utilisationColour(pct: number): string {
  const p = Number.isFinite(pct) ? Math.min(1, Math.max(0, pct / 100)) : 0;
  return (
    '#' +
    FROM.map((from, i) => {
      const channel = Math.floor(from + p * (TO[i] - from) + 0.5);
      return channel.toString(16).padStart(2, '0');
    }).join('')
  );
}

export interface UsageSummary {
  pct: number;
  maxed: boolean;
  resetsAt: string | null;
  weeklyResetsAt: string | null;
}

export function roundPercent(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : 0;
}

function moment(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

// usage is null before the first answer and {} when the daemon has none stored.
export function usageSummary(usage: Partial<UsageSnapshot> | null | undefined): UsageSummary {
  const pct = roundPercent(usage?.five_hour_util);
  return {
    pct,
    maxed: pct >= 100,
    resetsAt: moment(usage?.five_hour_resets_at),
    weeklyResetsAt: moment(usage?.seven_day_resets_at),
  };
}

// "claude-opus-4-20250101" reads "opus-4" in the weekly bar.
export function scopedWeeklyLabel(model: string): string {
  return model.replace(/^claude-/, '').replace(/-\d+$/, '');
}
