import { afterAll, beforeAll, expect, test } from 'vitest';

// Test helper: run the enclosing describe block under the time zone `zone`,
// checking first that the change took effect (January's offset in minutes,
// as getTimezoneOffset gives it).
export function underZone(zone: string, offsetInJanuary: number) {
  const saved = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = zone;
  });
  afterAll(() => {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  });
  test(`TZ=${zone} took effect`, () => {
    expect(new Date(Date.UTC(2026, 0, 15, 12)).getTimezoneOffset()).toBe(offsetInJanuary);
  });
}
