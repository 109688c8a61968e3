import { describe, expect, test } from 'vitest';
import { underZone } from './charts/testZone';
import {
  formatCount,
  formatDollars,
  formatIsoDay,
  formatMonthDay,
  formatMonthDayTime,
  formatRoundedCost,
  formatSeconds,
  statusTime,
  weeklyLabel,
} from './formats';

describe('zone-free formats', () => {
  test.each([
    [0, '0'],
    [999, '999'],
    [-999, '-999'],
    [1000, '1k'],
    [1500, '1.5k'],
    [12000, '12k'],
    [12345, '12.3k'],
    [99_949, '99.9k'],
    [100_000, '100k'],
    [123_600, '124k'],
    [-1500, '-1.5k'],
  ])('formatCount(%d) = %s', (n, out) => expect(formatCount(n)).toBe(out));

  test.each([
    [0, '$0.00'],
    [3.456, '$3.46'],
    [99.999, '$100.00'],
    [100, '$100'],
    [1234.5, '$1,235'],
    [1_234_567.4, '$1,234,567'],
  ])('formatDollars(%d) = %s', (x, out) => expect(formatDollars(x)).toBe(out));

  test.each([
    ['2025-03-07', 'Mar 7'],
    ['2025-12-31', 'Dec 31'],
    ['2025-01-10', 'Jan 10'],
    ['2025-13-01', '2025-13-01'],
    ['2025-3-7', '2025-3-7'],
    ['', ''],
    ['yesterday', 'yesterday'],
  ])('formatIsoDay(%j) = %j', (day, out) => expect(formatIsoDay(day)).toBe(out));

  test.each([
    [0, '0m'],
    [59, '0m'],
    [300, '5m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [3900, '1h 5m'],
    [3959, '1h 5m'],
    [90_000, '25h 0m'],
  ])('formatSeconds(%d) = %s', (s, out) => expect(formatSeconds(s)).toBe(out));

  test.each([
    [0, '$0.00'],
    [0.256, '$0.26'],
    [0.999, '$1.00'],
    [1, '$1.0'],
    [9.96, '$10.0'],
    [10, '$10'],
    [123.5, '$124'],
  ])('formatRoundedCost(%d) = %s', (x, out) => expect(formatRoundedCost(x)).toBe(out));

  test.each([
    ['claude-haiku-4-5-20251001', 'HAIKU-4-5'],
    ['claude-opus-4-6', 'OPUS-4'],
    ['claude-sonnet-5', 'SONNET'],
    ['opus', 'OPUS'],
    ['', 'UNKNOWN'],
  ])('weeklyLabel(%j) = %s', (model, out) => expect(weeklyLabel(model)).toBe(out));

  test.each([
    ['2026-12-16T14:00:00Z', '2026-12-16T14:00:00Z'],
    ['1970-01-01T00:00:00Z', '1970-01-01T00:00:00Z'],
    ['0001-01-01T00:00:00Z', ''],
    ['1969-12-31T23:59:59Z', ''],
    ['', ''],
    [undefined, ''],
    ['soon', ''],
  ])('statusTime(%j) = %j', (text, out) => expect(statusTime(text)).toBe(out));
});

// The local formats, checked where local and UTC agree and where they do not.
describe('under UTC', () => {
  underZone('UTC', 0);
  test('month-day-time and month-day', () => {
    expect(formatMonthDayTime('2026-03-07T09:05:00Z')).toBe('03-07 09:05');
    expect(formatMonthDayTime('2026-12-31T23:59:00Z')).toBe('12-31 23:59');
    expect(formatMonthDayTime('not a time')).toBe('');
    expect(formatMonthDay('2026-01-05')).toBe('Jan 5');
    expect(formatMonthDay('2026-12-31')).toBe('Dec 31');
  });
});

describe('under America/Los_Angeles', () => {
  underZone('America/Los_Angeles', 480);
  test('month-day-time is local; month-day names the day as written', () => {
    expect(formatMonthDayTime('2026-03-07T09:05:00Z')).toBe('03-07 01:05');
    expect(formatMonthDayTime('2026-01-01T03:30:00Z')).toBe('12-31 19:30');
    // Local midnight of the day itself, not the UTC midnight a day earlier.
    expect(formatMonthDay('2026-01-05')).toBe('Jan 5');
    expect(formatMonthDay('2026-03-08')).toBe('Mar 8');
  });
});
