import { parseTime } from '../../lib/format';

// Texts of the usage panels. Month names come from our own table so the
// output does not follow the browser's locale, except formatMonthDay, which
// the leaderboard writes through the English locale.

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
const two = (n: number) => String(n).padStart(2, '0');

function parseDay(text: string): { year: number; month: number; day: number } | null {
  const m = DAY.exec(text);
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12 || day < 1 || day > 31) return null;
  return { year, month, day };
}

/** 999, 1.5k, 12k, 100k. */
export function formatCount(n: number): string {
  const abs = Math.abs(n);
  if (abs < 1000) return String(n);
  if (abs < 100_000) return (n / 1000).toFixed(1).replace(/\.0$/, '') + 'k';
  return Math.round(n / 1000) + 'k';
}

/** $12.34 below a hundred, whole dollars with separators from there ($1,235). */
export function formatDollars(x: number): string {
  if (x < 100) return '$' + x.toFixed(2);
  return '$' + Math.round(x).toLocaleString('en-US');
}

/** 2025-03-07 reads Mar 7; anything else is returned as it came. */
export function formatIsoDay(text: string): string {
  const d = parseDay(text);
  return d ? `${MONTHS[d.month - 1]} ${d.day}` : text;
}

/** 1h 5m from an hour, else 5m; parts rounded down. */
export function formatSeconds(s: number): string {
  const h = Math.floor(s / 3600);
  if (h >= 1) return `${h}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 60)}m`;
}

/** Local MM-DD HH:MM of an RFC 3339 text; '' when it does not parse. */
export function formatMonthDayTime(text: string): string {
  const t = parseTime(text);
  if (t === null) return '';
  const d = new Date(t);
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The day at local midnight in the English locale (Jan 5). */
export function formatMonthDay(text: string): string {
  const d = parseDay(text);
  if (!d) return text;
  return new Date(d.year, d.month - 1, d.day).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}

/** $12 from ten, $1.5 from one, $0.25 below. */
export function formatRoundedCost(x: number): string {
  if (x >= 10) return '$' + Math.round(x);
  if (x >= 1) return '$' + x.toFixed(1);
  return '$' + x.toFixed(2);
}

/**
 * The weekly bar's label: claude-haiku-4-5-20251001 reads HAIKU-4-5. The
 * trailing number goes whatever its length, so claude-opus-4-6 reads OPUS-4
 * (the cost charts keep opus-4-6).
 */
export function weeklyLabel(model: string): string {
  return (model || 'unknown').replace(/^claude-/, '').replace(/-\d+$/, '').toUpperCase();
}

/**
 * A time of the status record, or '' when absent: the daemon writes the zero
 * time 0001-01-01T00:00:00Z for a moment it never read.
 */
export function statusTime(text: string | null | undefined): string {
  const t = parseTime(text);
  if (t === null || new Date(t).getUTCFullYear() < 1970) return '';
  return text as string;
}
