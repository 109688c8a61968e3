import { describe, expect, test } from 'vitest';
import { costDays, heatmapWeeks, monthLabels, spendDays } from './days';
import { clockLabel } from './draw';
import { underZone } from './testZone';

// Day keys are UTC days reached by stepping local days, so the results
// depend on the zone; each block runs under its own TZ.
const at = (iso: string) => Date.parse(iso);

function consecutive(from: string, count: number): string[] {
  const start = Date.parse(from + 'T00:00:00Z');
  return Array.from({ length: count }, (_, i) => new Date(start + i * 86_400_000).toISOString().slice(0, 10));
}

describe('under UTC', () => {
  underZone('UTC', 0);

  test('spend days are the 14 days up to today', () => {
    expect(spendDays(at('2026-12-16T13:15:00Z'))).toEqual(consecutive('2026-12-03', 14));
    expect(spendDays(at('2026-03-09T23:30:00Z'))).toEqual(consecutive('2026-02-24', 14));
  });

  test('cost days count back whole UTC days', () => {
    expect(costDays(3, at('2026-12-16T23:59:00Z'))).toEqual(['2026-12-14', '2026-12-15', '2026-12-16']);
    expect(costDays(1, at('2026-12-16T00:00:00Z'))).toEqual(['2026-12-16']);
    expect(costDays(30, at('2026-03-09T23:30:00Z'))).toEqual(consecutive('2026-02-08', 30));
  });

  test('heatmap weeks run Monday to Sunday with the days after today marked future', () => {
    // A Wednesday.
    const weeks = heatmapWeeks(at('2026-12-16T13:15:00Z'));
    expect(weeks).toHaveLength(13);
    expect(weeks[12].map((c) => [c.day, c.future])).toEqual([
      ['2026-12-14', false],
      ['2026-12-15', false],
      ['2026-12-16', false],
      ['2026-12-17', true],
      ['2026-12-18', true],
      ['2026-12-19', true],
      ['2026-12-20', true],
    ]);
    expect(weeks[0][0].day).toBe('2026-09-21');
    expect(weeks.flat().map((c) => c.day)).toEqual(consecutive('2026-09-21', 91));
    expect(monthLabels(weeks)).toEqual([
      { column: 0, name: 'Sep' },
      { column: 1, name: 'Oct' },
      { column: 6, name: 'Nov' },
      { column: 10, name: 'Dec' },
    ]);
  });

  test('the same instant late on a Tuesday in New York is a Wednesday here', () => {
    const last = heatmapWeeks(at('2026-12-16T03:00:00Z'))[12];
    expect(last[2]).toEqual({ day: '2026-12-16', future: false });
    expect(last[3].future).toBe(true);
  });

  test('clock labels are local hours and minutes', () => {
    expect(clockLabel(at('2026-12-16T13:05:00Z'))).toBe('13:05');
    expect(clockLabel(at('2026-12-16T00:00:00Z'))).toBe('00:00');
  });
});

describe('under America/New_York', () => {
  underZone('America/New_York', 300);

  test('on an ordinary day the spend days match UTC', () => {
    expect(spendDays(at('2026-12-16T13:15:00Z'))).toEqual(consecutive('2026-12-03', 14));
  });

  test('across the spring change a UTC day repeats: local steps, UTC keys', () => {
    // 19:30 EDT on 9 March; two local days back it is 19:30 EST, 00:30 UTC on the 8th.
    const days = spendDays(at('2026-03-09T23:30:00Z'));
    expect(days).toEqual([...consecutive('2026-02-25', 12), '2026-03-08', '2026-03-09']);
    expect(days.slice(-3)).toEqual(['2026-03-08', '2026-03-08', '2026-03-09']);
  });

  test('cost days still count back whole UTC days', () => {
    expect(costDays(30, at('2026-03-09T23:30:00Z'))).toEqual(consecutive('2026-02-08', 30));
  });

  test('heatmap rows follow the local weekday, cells the UTC day', () => {
    // 22:00 on Tuesday 15 December locally, already the 16th in UTC.
    const last = heatmapWeeks(at('2026-12-16T03:00:00Z'))[12];
    expect(last.map((c) => [c.day, c.future])).toEqual([
      ['2026-12-15', false],
      ['2026-12-16', false],
      ['2026-12-17', true],
      ['2026-12-18', true],
      ['2026-12-19', true],
      ['2026-12-20', true],
      ['2026-12-21', true],
    ]);
  });

  test('clock labels are local hours and minutes', () => {
    expect(clockLabel(at('2026-12-16T13:05:00Z'))).toBe('08:05');
  });
});
