import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  formatClockTime,
  formatCountdown,
  formatDuration,
  formatRelativeTime,
  formatResetIn,
  formatTimestamp,
  formatWeekdayTime,
} from './format';

const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

const iso = (ms: number) => new Date(ms).toISOString();

describe('formatDuration', () => {
  it.each([
    [0, '0s'],
    [999, '0s'],
    [59 * SEC, '59s'],
    [MIN, '1m 0s'],
    [5 * MIN + 3 * SEC + 900, '5m 3s'],
    [HOUR, '1h 0m'],
    [HOUR + 5 * MIN + 59 * SEC, '1h 5m'],
    [25 * HOUR + MIN, '25h 1m'],
    [-5 * SEC, '0s'],
    [Number.NaN, '0s'],
  ])('%d ms gives %s', (ms, want) => {
    expect(formatDuration(ms)).toBe(want);
  });
});

describe('countdowns', () => {
  const now = Date.UTC(2025, 2, 7, 14, 0, 0);

  it.each([
    ['no moment', null, '--'],
    ['undefined', undefined, '--'],
    ['empty text', '', '--'],
    ['unparsable text', 'soon', '--'],
    ['invalid date', new Date(Number.NaN), '--'],
    ['reached', now, 'now'],
    ['passed', now - HOUR, 'now'],
    ['hours', now + HOUR + 4 * MIN + 3 * SEC, '1h 4m 3s'],
    ['minutes', now + 4 * MIN + 3 * SEC, '4m 3s'],
    ['under a second', now + 500, '0m 0s'],
    ['exact hours keep zero parts', now + 2 * HOUR, '2h 0m 0s'],
    ['as text', iso(now + 4 * MIN + 3 * SEC), '4m 3s'],
    ['as Date', new Date(now + 61 * SEC), '1m 1s'],
  ])('formatCountdown: %s', (_name, moment, want) => {
    expect(formatCountdown(moment, now)).toBe(want);
  });

  it.each([
    ['no moment', null, '--'],
    ['unparsable text', 'later', '--'],
    ['reached', now, 'now'],
    ['passed', iso(now - MIN), 'now'],
    ['2 days 5 hours', now + 2 * DAY + 5 * HOUR, '2d 5h'],
    ['days drop the minutes', now + DAY + 30 * MIN, '1d 0h'],
    ['hours and minutes', now + 3 * HOUR + 12 * MIN + 59 * SEC, '3h 12m'],
    ['59 seconds', now + 59 * SEC, '0m'],
    ['minutes', now + 45 * MIN, '45m'],
    ['as text', iso(now + 2 * DAY + 5 * HOUR), '2d 5h'],
  ])('formatResetIn: %s', (_name, moment, want) => {
    expect(formatResetIn(moment, now)).toBe(want);
  });
});

// Local-time formats, once per zone. New York's cases straddle the change to
// daylight time (9 March 2025: -5 before, -4 after) and a year boundary.
describe.each([
  { zone: 'UTC', noonUtcHour: 12 },
  { zone: 'America/New_York', noonUtcHour: 7 },
])('local formats in $zone', ({ zone, noonUtcHour }) => {
  const ny = zone !== 'UTC';
  let savedTZ: string | undefined;
  beforeAll(() => {
    savedTZ = process.env.TZ;
    process.env.TZ = zone;
  });
  afterAll(() => {
    if (savedTZ === undefined) delete process.env.TZ;
    else process.env.TZ = savedTZ;
  });

  it('runs in the zone', () => {
    expect(new Date(Date.UTC(2025, 0, 15, 12)).getHours()).toBe(noonUtcHour);
  });

  it.each([
    ['2025-03-07T14:05:03Z', '2025-03-07 14:05:03', '2025-03-07 09:05:03'],
    ['2025-03-07T14:05:03.789Z', '2025-03-07 14:05:03', '2025-03-07 09:05:03'],
    ['2025-03-07T09:05:03+02:00', '2025-03-07 07:05:03', '2025-03-07 02:05:03'],
    ['2025-06-01T14:05:03Z', '2025-06-01 14:05:03', '2025-06-01 10:05:03'],
    ['2025-01-01T03:00:00Z', '2025-01-01 03:00:00', '2024-12-31 22:00:00'],
    ['', '', ''],
    ['yesterday', '', ''],
    ['2025-13-01T00:00:00Z', '', ''],
    ['2025-02-30T00:00:00Z', '', ''],
    ['2025-03-07', '', ''],
  ])('formatTimestamp(%j)', (text, utc, newYork) => {
    expect(formatTimestamp(text)).toBe(ny ? newYork : utc);
  });

  describe('formatRelativeTime', () => {
    const now = Date.UTC(2025, 2, 7, 14, 5, 0);
    it.each([
      ['now', 0, 'just now', 'just now'],
      ['59 s ago', 59 * SEC, 'just now', 'just now'],
      ['1 min ago', MIN, '1 minute ago', '1 minute ago'],
      ['119 s ago', 119 * SEC, '1 minute ago', '1 minute ago'],
      ['2 min ago', 2 * MIN, '2 minutes ago', '2 minutes ago'],
      ['59 min ago', 59 * MIN + 59 * SEC, '59 minutes ago', '59 minutes ago'],
      ['an hour ago', HOUR, '1h 0m ago', '1h 0m ago'],
      ['90 min ago', 90 * MIN, '1h 30m ago', '1h 30m ago'],
      ['119 min ago', 119 * MIN, '1h 59m ago', '1h 59m ago'],
      ['2 h ago', 2 * HOUR, '2025-03-07 12:05', '2025-03-07 07:05'],
      ['3 h ago', 3 * HOUR, '2025-03-07 11:05', '2025-03-07 06:05'],
      ['a minute ahead', -MIN, '2025-03-07 14:06', '2025-03-07 09:06'],
      ['a second ahead', -SEC, '2025-03-07 14:05', '2025-03-07 09:05'],
    ])('%s', (_name, age, utc, newYork) => {
      expect(formatRelativeTime(iso(now - age), now)).toBe(ny ? newYork : utc);
    });

    it.each(['', 'not a time'])('%j gives the empty text', (text) => {
      expect(formatRelativeTime(text, now)).toBe('');
    });
  });

  describe('formatClockTime', () => {
    const now = Date.UTC(2025, 2, 7, 15, 0, 0); // New York: 10:00 the same day
    it.each([
      ['2025-03-07T14:05:00Z', '2:05pm', '9:05am'],
      ['2025-03-07T12:00:00Z', '12:00pm', '7:00am'],
      ['2025-03-07T00:00:00Z', '12:00am', 'Mar 6 7:00pm'],
      ['2025-03-07T23:59:00Z', '11:59pm', '6:59pm'],
      ['2025-12-03T09:05:00Z', 'Dec 3 9:05am', 'Dec 3 4:05am'],
      ['2024-12-03T09:05:00Z', 'Dec 3 2024 9:05am', 'Dec 3 2024 4:05am'],
      ['', '-', '-'],
      ['noon', '-', '-'],
    ])('%j', (text, utc, newYork) => {
      expect(formatClockTime(text, now)).toBe(ny ? newYork : utc);
    });

    it('shows midnight today as 12:00am', () => {
      const midnight = new Date(2025, 2, 7, 0, 0, 0).getTime();
      expect(formatClockTime(iso(midnight), midnight + 12 * HOUR)).toBe('12:00am');
    });

    it('names the year for a day of the year before, across New Year', () => {
      const newYear = Date.UTC(2025, 0, 1, 12, 0, 0); // New York: 07:00 on 1 January
      expect(formatClockTime('2025-01-01T02:00:00Z', newYear)).toBe(ny ? 'Dec 31 2024 9:00pm' : '2:00am');
    });
  });

  it.each([
    ['2025-03-10T09:00:00Z', 'Mon 9am', 'Mon 5am'],
    ['2025-03-10T09:30:00Z', 'Mon 9:30am', 'Mon 5:30am'],
    ['2025-03-10T00:00:00Z', 'Mon 12am', 'Sun 8pm'],
    ['2025-03-10T12:05:00Z', 'Mon 12:05pm', 'Mon 8:05am'],
    ['2025-03-08T17:00:00Z', 'Sat 5pm', 'Sat 12pm'],
    ['', '', ''],
    [null, '', ''],
    ['Monday', '', ''],
  ])('formatWeekdayTime(%j)', (moment, utc, newYork) => {
    expect(formatWeekdayTime(moment)).toBe(ny ? newYork : utc);
  });
});
