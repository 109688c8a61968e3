// Time and duration texts, all in the local time zone. Month and weekday
// names come from our own tables so the output never depends on the
// browser's locale.

export type Moment = string | number | Date | null | undefined;

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// RFC 3339 date-time: the daemon's stamps look like 2025-03-07T09:05:00Z.
const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|([+-])(\d{2}):(\d{2}))$/;

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

/** Milliseconds since the epoch of an RFC 3339 text, or null. */
export function parseTime(text: string | null | undefined): number | null {
  if (!text) return null;
  const m = RFC3339.exec(text.trim());
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number) as [
    number,
    number,
    number,
    number,
    number,
    number,
  ];
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 60) return null;
  const fraction = m[7] ? Math.floor(Number(m[7]) * 1000) : 0;
  let offset = 0;
  if (m[9]) {
    const oh = Number(m[10]);
    const om = Number(m[11]);
    if (oh > 23 || om > 59) return null;
    offset = (m[9] === '-' ? -1 : 1) * (oh * 60 + om) * MINUTE;
  }
  const utc = new Date(0);
  utc.setUTCFullYear(year, month - 1, day);
  utc.setUTCHours(hour, minute, second, fraction);
  return utc.getTime() - offset;
}

function momentMs(moment: Moment): number | null {
  if (moment === null || moment === undefined) return null;
  if (typeof moment === 'string') return parseTime(moment);
  const ms = typeof moment === 'number' ? moment : moment.getTime();
  return Number.isFinite(ms) ? ms : null;
}

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

function localDate(d: Date): string {
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

function hour12(d: Date): { hour: number; suffix: 'am' | 'pm' } {
  const h = d.getHours();
  return { hour: h % 12 === 0 ? 12 : h % 12, suffix: h < 12 ? 'am' : 'pm' };
}

function clock(d: Date): string {
  const { hour, suffix } = hour12(d);
  return `${hour}:${pad2(d.getMinutes())}${suffix}`;
}

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** 1h 5m, 5m 3s or 3s. */
export function formatDuration(ms: number): string {
  const s = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / SECOND) : 0;
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  if (h > 0) return `${h}h ${m % 60}m`;
  if (m > 0) return `${m % 60}m ${s % 60}s`;
  return `${s}s`;
}

/** "just now" ... "1h 59m ago" for the last two hours, else the local date and time. */
export function formatRelativeTime(text: string | null | undefined, now: number = Date.now()): string {
  const t = parseTime(text);
  if (t === null) return '';
  const age = now - t;
  if (age >= 0 && age < 2 * HOUR) {
    const minutes = Math.floor(age / MINUTE);
    if (minutes < 1) return 'just now';
    if (minutes === 1) return '1 minute ago';
    if (minutes < 60) return `${minutes} minutes ago`;
    return `${Math.floor(minutes / 60)}h ${minutes % 60}m ago`;
  }
  const d = new Date(t);
  return `${localDate(d)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** 9:05am today; Dec 3 9:05am this year; Dec 3 2024 9:05am before. "-" for nothing. */
export function formatClockTime(text: string | null | undefined, now: number = Date.now()): string {
  const t = parseTime(text);
  if (t === null) return '-';
  const d = new Date(t);
  const today = new Date(now);
  if (sameLocalDay(d, today)) return clock(d);
  const year = d.getFullYear() === today.getFullYear() ? '' : ` ${d.getFullYear()}`;
  return `${MONTHS[d.getMonth()]} ${d.getDate()}${year} ${clock(d)}`;
}

/** 2025-03-07 09:05:03 in local time; '' for nothing. */
export function formatTimestamp(text: string | null | undefined): string {
  const t = parseTime(text);
  if (t === null) return '';
  const d = new Date(t);
  return `${localDate(d)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

/** Time left as 1h 4m 3s or 4m 3s; "--" without a moment, "now" once reached. */
export function formatCountdown(moment: Moment, now: number): string {
  const t = momentMs(moment);
  if (t === null) return '--';
  const left = t - now;
  if (left <= 0) return 'now';
  const s = Math.floor(left / SECOND);
  const h = Math.floor(s / 3600);
  const rest = `${Math.floor((s % 3600) / 60)}m ${s % 60}s`;
  return h > 0 ? `${h}h ${rest}` : rest;
}

/** Mon 9am or Mon 9:30am; '' for nothing. */
export function formatWeekdayTime(moment: Moment): string {
  const t = momentMs(moment);
  if (t === null) return '';
  const d = new Date(t);
  const { hour, suffix } = hour12(d);
  const minutes = d.getMinutes() === 0 ? '' : `:${pad2(d.getMinutes())}`;
  return `${WEEKDAYS[d.getDay()]} ${hour}${minutes}${suffix}`;
}

/** Time left as 2d 5h, 3h 12m or 0m; "--" without a moment, "now" once reached. */
export function formatResetIn(moment: Moment, now: number): string {
  const t = momentMs(moment);
  if (t === null) return '--';
  const left = t - now;
  if (left <= 0) return 'now';
  const d = Math.floor(left / DAY);
  const h = Math.floor((left % DAY) / HOUR);
  const m = Math.floor((left % HOUR) / MINUTE);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}
