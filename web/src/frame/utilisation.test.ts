import { describe, expect, it } from 'vitest';
import { scopedWeeklyLabel, usageSummary, utilisationColour } from './utilisation';

describe('utilisationColour', () => {
  it.each([
    [0, '#8a8378'],
    [50, '#bd645e'],
    [80, '#db514e'],
    [100, '#ef4444'],
    [140, '#ef4444'],
    [-20, '#8a8378'],
    [Number.NaN, '#8a8378'],
  ])('%s %% gives %s', (pct, colour) => {
    expect(utilisationColour(pct)).toBe(colour);
  });
});

describe('usageSummary', () => {
  it.each([
    ['before the first answer', null, { pct: 0, maxed: false, resetsAt: null, weeklyResetsAt: null }],
    ['no reading stored', {}, { pct: 0, maxed: false, resetsAt: null, weeklyResetsAt: null }],
    [
      'a reading',
      { five_hour_util: 42.5, five_hour_resets_at: '2026-01-01T10:00:00Z', seven_day_resets_at: '' },
      { pct: 43, maxed: false, resetsAt: '2026-01-01T10:00:00Z', weeklyResetsAt: null },
    ],
    ['just spent', { five_hour_util: 99.5 }, { pct: 100, maxed: true, resetsAt: null, weeklyResetsAt: null }],
    ['just under', { five_hour_util: 99.4 }, { pct: 99, maxed: false, resetsAt: null, weeklyResetsAt: null }],
  ])('%s', (_name, usage, summary) => {
    expect(usageSummary(usage)).toEqual(summary);
  });
});

describe('scopedWeeklyLabel', () => {
  it.each([
    ['claude-opus-4-20250514', 'opus-4'],
    ['claude-sonnet-5', 'sonnet'],
    ['opus', 'opus'],
    ['my-claude-model', 'my-claude-model'],
    ['claude-haiku-4-5-20251001', 'haiku-4-5'],
  ])('%s reads %s', (model, label) => {
    expect(scopedWeeklyLabel(model)).toBe(label);
  });
});
