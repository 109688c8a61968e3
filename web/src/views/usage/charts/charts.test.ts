import { describe, expect, test } from 'vitest';
import { buildCostSeries, costLabel, type CostEfficiencyRecord } from './costSeries';
import { costPalette } from './colors';
import { dailyTotals, heatCellSize, heatLevel, totalSpend } from './days';
import { layoutEndLabels } from './endLabels';
import { axisUnitCost, formatUnitCost, niceScale } from './scale';
import { costPoint } from './testPoints';

describe('niceScale', () => {
  test.each([
    [0.037, 0.01, 0.04],
    [0.3, 0.1, 0.3],
    [7, 1, 7],
    // 0.07 / 0.01 is 7.000000000000001 in floating point: no extra step.
    [0.07, 0.01, 0.07],
    [45, 10, 50],
    [0.0012, 0.00025, 0.00125],
  ])('peak %s gives step %s and maximum %s', (peak, step, max) => {
    const scale = niceScale(peak);
    expect(scale.step).toBeCloseTo(step, 12);
    expect(scale.max).toBeCloseTo(max, 12);
  });
});

describe('unit costs', () => {
  test.each([
    [0, '--'],
    [150.4, '$150'],
    [12.34, '$12.3'],
    [1.234, '$1.23'],
    [0.1234, '$0.123'],
    [0.05, '$0.0500'],
    [0.0001, '$0.0001'],
    [0.00005, '$0.000050'],
  ])('formatUnitCost(%s) is %s', (x, text) => expect(formatUnitCost(x)).toBe(text));

  test.each([
    [0, '$0'],
    [0.025, '$0.025'],
    [10, '$10'],
    [0.5, '$0.5'],
    [0.04, '$0.04'],
    [150, '$150'],
    [2.5, '$2.5'],
  ])('axis label of %s is %s', (x, text) => expect(axisUnitCost(x)).toBe(text));
});

const point = costPoint;

describe('buildCostSeries', () => {
  const days = ['2026-12-14', '2026-12-15', '2026-12-16'];
  const models = [
    'claude-opus-4-6',
    'claude-haiku-4-5-20251001',
    'claude-sonnet-4-5',
    'm4',
    'm5',
    'claude-old-1-20240101',
    'm7',
  ];
  const record: CostEfficiencyRecord = {
    models,
    points: [
      point('2026-12-14', 'claude-opus-4-6', 2, 4, 100),
      point('2026-12-16', 'claude-opus-4-6', 3, 1, 0),
      point('2026-12-15', 'claude-haiku-4-5-20251001', 0.5, 2, 50),
      // Only zero cost: no value above 0, so the series is left out.
      point('2026-12-15', 'claude-sonnet-4-5', 0, 3, 10),
      point('2026-12-14', 'm4', 1, 1, 10),
      // Outside the range.
      point('2026-11-01', 'm5', 9, 1, 1),
      point('2026-12-15', 'claude-old-1-20240101', 1, 1, 20),
      point('2026-12-15', 'm7', 2, 3, 20),
      point('2026-12-16', 'm7', 1, 0, 0),
    ],
    totals: [
      point('', 'claude-opus-4-6', 5, 5, 100),
      point('', 'claude-old-1-20240101', 1, 1, 20),
      point('', 'm7', 3, 3, 20),
    ],
  };

  test('the first five models are plotted, the rest form "other (2)"', () => {
    const series = buildCostSeries(record, days, 'tasks');
    expect(series.map((s) => [s.model, s.label, s.color])).toEqual([
      ['claude-opus-4-6', 'opus-4-6', costPalette[0]],
      ['claude-haiku-4-5-20251001', 'haiku-4-5', costPalette[1]],
      ['m4', 'm4', costPalette[3]],
      ['other', 'other (2)', '#8A8378'],
    ]);
    expect(series[0].values).toEqual([0.5, null, 3]);
    expect(series[1].values).toEqual([null, 0.25, null]);
    // Day sums of the group: (1 + 2) / (1 + 3); the 16th has cost but no task.
    expect(series[3].values).toEqual([null, 0.75, null]);
    expect(series[0].total?.cost_usd).toBe(5);
    expect(series[1].total).toBeNull();
    expect(series[3].total).toMatchObject({ runs: 4, tasks: 4, cost_usd: 4, lines_changed: 40, cost_per_task: 1, cost_per_line: 0.1 });
  });

  test('per line uses lines_changed; a day without lines has no value', () => {
    const series = buildCostSeries(record, days, 'lines_changed');
    const opus = series.find((s) => s.model === 'claude-opus-4-6');
    expect(opus?.values).toEqual([0.02, null, null]);
    expect(series.find((s) => s.model === 'other')?.values).toEqual([null, 3 / 40, null]);
    // m5's only point lies outside the range.
    expect(series.some((s) => s.model === 'm5')).toBe(false);
  });

  test('no "other" group with five models or fewer, and an empty record gives nothing', () => {
    const five = { ...record, models: models.slice(0, 5) };
    expect(buildCostSeries(five, days, 'tasks').map((s) => s.model)).not.toContain('other');
    expect(buildCostSeries({ models: [], points: [], totals: [] }, days, 'tasks')).toEqual([]);
  });

  test.each([
    ['claude-haiku-4-5-20251001', 'haiku-4-5'],
    ['claude-opus-4-6', 'opus-4-6'],
    ['opus-4-20250514', 'opus-4'],
    ['claude-x-1234567', 'x-1234567'],
  ])('label of %s is %s', (model, label) => expect(costLabel(model)).toBe(label));
});

describe('layoutEndLabels', () => {
  test.each([
    ['one point high up is pushed to 12', [5], [12]],
    ['far apart stay put', [60, 20], [20, 60]],
    ['close ones are spread 11 apart downwards', [50, 55], [50, 61]],
    ['two near the top', [10, 12], [12, 23]],
    ['overflow at the bottom is pushed back up', [100, 104, 105], [84, 95, 106]],
    ['going up stops once there is room', [30, 100, 101], [30, 95, 106]],
  ])('%s', (_name, ys, labels) => {
    const placed = layoutEndLabels(ys.map((y, i) => ({ x: i, y })));
    expect(placed.map((p) => p.labelY)).toEqual(labels);
    expect(placed.map((p) => p.point.y)).toEqual([...ys].sort((a, b) => a - b));
  });
});

describe('spend totals and heat levels', () => {
  test('daily totals skip runs without a start or a cost and use the text of the day', () => {
    const runs = [
      { started_at: '2026-12-16T10:00:00Z', cost_usd: 1.25 },
      { started_at: '2026-12-16T23:30:00-05:00', cost_usd: 0.75 },
      { started_at: '2026-12-15T01:00:00Z', cost_usd: 0 },
      { started_at: '', cost_usd: 4 },
      { started_at: null, cost_usd: 4 },
      { started_at: '2026-12-14T08:00:00Z', cost_usd: 0.5 },
    ];
    const totals = dailyTotals(runs);
    // The header's total counts every fetched run, started or not.
    expect(totalSpend(runs)).toBe(10.5);
    expect([...totals]).toEqual([
      ['2026-12-16', 2],
      ['2026-12-14', 0.5],
    ]);
  });

  test.each([
    [0, 10, 0],
    [5, 0, 0],
    [1, 10, 1],
    [1.5, 10, 2],
    [3.99, 10, 2],
    [4, 10, 3],
    [6.99, 10, 3],
    [7, 10, 4],
    [10, 10, 4],
  ])('spend %s of top %s is level %s', (spend, top, level) => expect(heatLevel(spend, top)).toBe(level));

  test.each([
    [null, 12],
    [500, 12],
    [200, 11],
    [100, 5],
  ])('cell size at width %s is %s', (width, size) => expect(heatCellSize(width)).toBe(size));
});
