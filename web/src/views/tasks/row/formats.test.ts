import { describe, expect, test } from 'vitest';
import { formatLineDelta, formatTaskCost, formatWallClock } from './formats';

describe('row formats', () => {
  test.each([
    [0, '$0'],
    [0.004, '<$0.01'],
    [0.0099, '<$0.01'],
    [0.01, '$0.01'],
    [1.005, '$1.00'],
    [12.345, '$12.35'],
  ])('formatTaskCost(%s) = %s', (dollars, text) => {
    expect(formatTaskCost(dollars)).toBe(text);
  });

  test.each([
    [0, 0, '0 lines'],
    [12, 3, '+12 -3'],
    [12, 0, '+12'],
    [0, 3, '-3'],
  ])('formatLineDelta(%s, %s) = %s', (added, removed, text) => {
    expect(formatLineDelta(added, removed)).toBe(text);
  });

  test.each([
    [0, '0s'],
    [-5, '0s'],
    [42, '42s'],
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [3900, '1h 5m'],
    [90061, '25h 1m'],
  ])('formatWallClock(%s) = %s', (seconds, text) => {
    expect(formatWallClock(seconds)).toBe(text);
  });
});
