import { describe, expect, test } from 'vitest';
import { chartColors, costPalette } from './colors';
import type { CostSeries } from './costSeries';
import { costRightMargin, drawCost, drawHistory, drawSpend, hoveredDay } from './draw';
import { recordingContext } from './fakeContext';

const snap = (iso: string, util: number) => ({ captured_at: iso, five_hour_util: util });
const hLines = (rec: ReturnType<typeof recordingContext>, color: string) =>
  rec
    .paths()
    .filter((p) => p.kind === 'stroke' && p.call.strokeStyle === color && p.points.length === 2 && p.points[0][1] === p.points[1][1])
    .map((p) => p.points);

describe('drawHistory', () => {
  const hour = (h: number) => `2026-12-16T${String(h).padStart(2, '0')}:00:00Z`;

  test('wide layout: grid, value labels, time labels, area, line and end dot', () => {
    const rec = recordingContext();
    drawHistory(rec.ctx, 300, 160, [snap(hour(8), 10), snap(hour(10), 40), snap(hour(12), 80)]);
    // left 34, right 10, bottom 22: W 256, H 130.
    const y = (v: number) => 8 + 130 - (v / 100) * 130;
    expect(hLines(rec, chartColors.grid)).toEqual([25, 50, 75, 100].map((v) => [[34, y(v)], [290, y(v)]]));

    const texts = rec.texts();
    expect(texts.slice(0, 5).map((t) => [t.text, t.x, t.y, t.align, t.baseline])).toEqual(
      [0, 25, 50, 75, 100].map((v) => [String(v), 28, y(v), 'right', 'middle']),
    );
    // floor(256 / 70) = 3 intervals: four times, outer ones aligned inwards.
    const times = texts.slice(5);
    expect(times.map((t) => [t.x, t.y, t.align, t.baseline])).toEqual([
      [34, 144, 'left', 'top'],
      [34 + 256 / 3, 144, 'center', 'top'],
      [34 + (2 * 256) / 3, 144, 'center', 'top'],
      [290, 144, 'right', 'top'],
    ]);
    expect(times.every((t) => /^\d\d:\d\d$/.test(t.text))).toBe(true);
    expect(texts.every((t) => t.font === '9px monospace' && t.color === '#6B6560')).toBe(true);

    const area = rec.paths().find((p) => p.kind === 'fill' && p.call.fillStyle === chartColors.area);
    expect(area?.points).toEqual([
      [34, y(0)],
      [34, y(10)],
      [162, y(40)],
      [290, y(80)],
      [290, y(0)],
    ]);
    const line = rec.paths().find((p) => p.kind === 'stroke' && p.call.strokeStyle === chartColors.line);
    expect(line?.call.lineWidth).toBe(1.5);
    expect(line?.subpaths).toEqual([[[34, y(10)], [162, y(40)], [290, y(80)]]]);
    const end = rec.paths().find((p) => p.kind === 'fill' && p.call.fillStyle === chartColors.dot);
    // Pulled in to w - right - 3 so the dot is not cut.
    expect(end?.arcs[0].slice(0, 3)).toEqual([287, y(80), 3]);
  });

  test('a peak above 100 rescales y while the grid stays at 25..100', () => {
    const rec = recordingContext();
    drawHistory(rec.ctx, 300, 160, [snap(hour(8), 50), snap(hour(9), 130)]);
    const y = (v: number) => 8 + 130 - (v / 130) * 130;
    expect(hLines(rec, chartColors.grid).map((l) => l[0][1])).toEqual([25, 50, 75, 100].map(y));
    expect(rec.texts().slice(0, 5).map((t) => [t.text, t.y])).toEqual([0, 25, 50, 75, 100].map((v) => [String(v), y(v)]));
    const line = rec.paths().find((p) => p.kind === 'stroke' && p.call.strokeStyle === chartColors.line);
    expect(line?.points[1][1]).toBe(8);
  });

  test('narrow canvas: no labels and 2 px margins', () => {
    const rec = recordingContext();
    drawHistory(rec.ctx, 120, 160, [snap(hour(8), 10), snap(hour(9), 20)]);
    expect(rec.of('fillText')).toHaveLength(0);
    expect(hLines(rec, chartColors.grid)[0]).toEqual([[2, 8 + 148 - 37], [118, 8 + 148 - 37]]);
    const line = rec.paths().find((p) => p.kind === 'stroke' && p.call.strokeStyle === chartColors.line);
    expect(line?.points.map((p) => p[0])).toEqual([2, 118]);
  });

  test('one snapshot draws nothing; two at the same moment still draw', () => {
    const one = recordingContext();
    drawHistory(one.ctx, 300, 160, [snap(hour(8), 10)]);
    expect(one.calls).toHaveLength(0);
    const two = recordingContext();
    drawHistory(two.ctx, 300, 160, [snap(hour(8), 10), snap(hour(8), 30)]);
    const line = two.paths().find((p) => p.kind === 'stroke' && p.call.strokeStyle === chartColors.line);
    expect(line?.points.map((p) => p[0])).toEqual([34, 34]);
  });

  test('a long history is scaled without spreading it into one call', () => {
    // More readings than a spread call takes as arguments; the highest sits last.
    const n = 300_000;
    const start = Date.parse('2026-12-09T00:00:00Z');
    const snaps = Array.from({ length: n }, (_, i) => snap(new Date(start + i * 2000).toISOString(), i === n - 1 ? 200 : 50));
    let lastDot: number[] = [];
    const ctx = new Proxy({} as Record<string, unknown>, {
      get: (_t, key) => (key === 'arc' ? (...args: number[]) => (lastDot = args) : () => {}),
      set: () => true,
    }) as unknown as CanvasRenderingContext2D;
    drawHistory(ctx, 300, 160, snaps);
    // y(200) with M = 200 is the plot's top.
    expect(lastDot.slice(0, 3)).toEqual([300 - 10 - 3, 8, 3]);
  });

  test('no room draws nothing', () => {
    const rec = recordingContext();
    drawHistory(rec.ctx, 300, 30, [snap(hour(8), 10), snap(hour(9), 20)]);
    expect(rec.calls).toHaveLength(0);
  });
});

describe('drawSpend', () => {
  const days = Array.from({ length: 14 }, (_, i) => `2026-12-${String(i + 3).padStart(2, '0')}`);

  test('fourteen days without spend: 2 px stubs and a top of 0.01', () => {
    const rec = recordingContext();
    drawSpend(rec.ctx, 300, 120, days, Array(14).fill(0));
    const labels = rec.texts().filter((t) => t.align === 'right');
    expect(labels.map((t) => t.text)).toEqual(['$0.00', '$0.00', '$0.01', '$0.01']);
    expect(labels.map((t) => t.x)).toEqual([30, 30, 30, 30]);
    const bars = rec.of('fillRect');
    expect(bars).toHaveLength(14);
    expect(bars.every((b) => b.fillStyle === '#262523' && b.args[3] === 2 && b.args[1] === 96)).toBe(true);
  });

  test('bars, grid and labels of a wide chart', () => {
    const values = Array(14).fill(0);
    values[13] = 3;
    values[6] = 1.5;
    const rec = recordingContext();
    drawSpend(rec.ctx, 300, 120, days, values);
    // left 36, right 12, bottom 22: W 252, H 90, baseline at 98.
    expect(hLines(rec, chartColors.grid).map((l) => l[0][1])).toEqual([68, 38, 8]);
    const valueLabels = rec.texts().filter((t) => t.align === 'right');
    expect(valueLabels.map((t) => [t.text, t.y, t.font])).toEqual([
      ['$0.00', 98, '9px monospace'],
      ['$1', 68, '9px monospace'],
      ['$2', 38, '9px monospace'],
      ['$3', 8, '9px monospace'],
    ]);
    const B = (252 - 13 * 3) / 14;
    const bars = rec.of('fillRect');
    expect(bars[13].args).toEqual([36 + 13 * (B + 3), 8, B, 90]);
    expect(bars[13].fillStyle).toBe('#5C5347');
    expect(bars[6].args).toEqual([36 + 6 * (B + 3), 53, B, 45]);
    expect(bars[0].fillStyle).toBe('#262523');

    // Every second day (ceil(34 / (B + 3)) = 2), centred under its bar.
    const dayLabels = rec.texts().filter((t) => t.align === 'center');
    expect(dayLabels.map((t) => t.text)).toEqual(['12-03', '12-05', '12-07', '12-09', '12-11', '12-13', '12-15']);
    expect(dayLabels.map((t) => t.x)).toEqual([0, 2, 4, 6, 8, 10, 12].map((i) => 36 + i * (B + 3) + B / 2));
    expect(dayLabels.every((t) => t.y === 104 && t.baseline === 'top' && t.font === '8px monospace')).toBe(true);
  });

  test('narrow chart: no labels, bars inside 2 px margins with 1 px gaps', () => {
    const rec = recordingContext();
    drawSpend(rec.ctx, 100, 120, days, Array(14).fill(1));
    expect(rec.of('fillText')).toHaveLength(0);
    const bars = rec.of('fillRect').map((b) => b.args as number[]);
    const B = (96 - 13) / 14;
    expect(bars[0][0]).toBe(2);
    expect(bars[1][0] - bars[0][0]).toBeCloseTo(B + 1, 9);
    expect(bars[13][0] + bars[13][2]).toBeCloseTo(98, 9);
    expect(bars[0][3]).toBe(120 - 8 - 4);
  });
});

const series = (label: string, color: string, values: (number | null)[]): CostSeries => ({
  model: label,
  label,
  color,
  values,
  total: null,
});

describe('drawCost', () => {
  const days = ['2026-12-12', '2026-12-13', '2026-12-14', '2026-12-15', '2026-12-16'];
  // One label of 8 characters: R = 20 + 44 = 64, Wp = 400 - 48 - 64 = 288.
  const x = (i: number) => 48 + (i / 4) * 288;
  const y = (v: number) => 108 - (v / 0.04) * 100;

  test('grid by niceScale, day labels, broken line, lone dot and its end label', () => {
    const rec = recordingContext();
    drawCost(rec.ctx, 400, 130, days, [series('opus-4-6', costPalette[0], [0.01, 0.02, null, 0.037, null])], null);
    expect(hLines(rec, chartColors.grid)).toEqual([0, 0.01, 0.02, 0.03, 0.04].map((v) => [[48, y(v)], [336, y(v)]]));
    const texts = rec.texts();
    expect(texts.filter((t) => t.x === 42).map((t) => [t.text, t.align, t.baseline])).toEqual(
      ['$0', '$0.01', '$0.02', '$0.03', '$0.04'].map((t) => [t, 'right', 'middle']),
    );
    expect(texts.filter((t) => t.y === 113).map((t) => [t.text, t.x, t.align, t.baseline])).toEqual(
      days.map((d, i) => [d.slice(5), x(i), 'center', 'top']),
    );

    const line = rec.paths().find((p) => p.kind === 'stroke' && p.call.strokeStyle === costPalette[0]);
    expect(line?.call.lineWidth).toBe(2);
    expect(line?.subpaths).toEqual([[[x(0), y(0.01)], [x(1), y(0.02)]], [[x(3), y(0.037)]]]);
    const dots = rec.paths().filter((p) => p.kind === 'fill').map((p) => [p.call.fillStyle, ...p.arcs[0].slice(0, 3)]);
    expect(dots).toEqual([
      [costPalette[0], x(3), y(0.037), 2.5],
      ['#1C1B19', x(3), y(0.037), 4.5],
      [costPalette[0], x(3), y(0.037), 3],
    ]);
    expect(texts.at(-1)).toMatchObject({ text: 'opus-4-6', x: x(3) + 8, y: y(0.037), align: 'left', color: '#6B6560' });
    // No leader when the label sits at its point.
    expect(rec.paths().filter((p) => p.kind === 'stroke' && p.call.strokeStyle === chartColors.grid)).toHaveLength(5);
    const joins = rec.calls.filter((c) => c.op === 'set:lineJoin' || c.op === 'set:lineCap').map((c) => c.args[0]);
    expect(joins).toEqual(['round', 'round']);
  });

  test('labels that would collide get pushed apart with a leader line', () => {
    const rec = recordingContext();
    drawCost(
      rec.ctx,
      400,
      130,
      days,
      [series('opus-4-6', costPalette[0], [0.02, 0.02, 0.02, 0.02, 0.02]), series('haiku-4-5', costPalette[1], [0.01, 0.01, 0.01, 0.01, 0.0205])],
      null,
    );
    // R = 20 + 5.5 × 9 = 69.5.
    const Wp = 400 - 48 - 69.5;
    const yy = (v: number) => 108 - (v / 0.025) * 100;
    const ends = rec.texts().filter((t) => t.align === 'left');
    expect(ends.map((t) => [t.text, t.x, t.y])).toEqual([
      ['haiku-4-5', 48 + Wp + 8, yy(0.0205)],
      ['opus-4-6', 48 + Wp + 8, yy(0.0205) + 11],
    ]);
    const leaders = rec.paths().filter((p) => p.kind === 'stroke' && p.call.strokeStyle === chartColors.grid && p.points[0][0] !== 48);
    expect(leaders.map((p) => p.points)).toEqual([[[48 + Wp + 4, yy(0.02)], [48 + Wp + 7, yy(0.0205) + 11]]]);
  });

  test('five series: no end labels and a right margin of 12', () => {
    const five = costPalette.map((c, i) => series(`model-${i}`, c, [0.1, 0.2, 0.3, 0.2, 0.1]));
    expect(costRightMargin(five)).toBe(12);
    const rec = recordingContext();
    drawCost(rec.ctx, 400, 130, days, five, null);
    expect(rec.texts().filter((t) => t.align === 'left')).toHaveLength(0);
    expect(hLines(rec, chartColors.grid)[0][1][0]).toBe(388);
    expect(rec.paths().filter((p) => p.kind === 'fill')).toHaveLength(0);
  });

  test('one day puts the point in the middle; hover draws the vertical line', () => {
    const rec = recordingContext();
    drawCost(rec.ctx, 400, 130, ['2026-12-16'], [series('opus-4-6', costPalette[0], [0.3])], 0);
    const mid = 48 + 288 / 2;
    const hover = rec.paths().find((p) => p.call.strokeStyle === '#343230');
    expect(hover?.points).toEqual([[mid, 8], [mid, 108]]);
    expect(rec.texts().filter((t) => t.y === 113).map((t) => [t.text, t.x])).toEqual([['12-16', mid]]);
    const lone = rec.paths().find((p) => p.kind === 'fill' && p.arcs[0][2] === 2.5);
    expect(lone?.arcs[0][0]).toBe(mid);
    expect(lone?.arcs[0][1]).toBeCloseTo(8, 9);
  });

  test('day labels thin out to fit 44 px each', () => {
    const many = Array.from({ length: 30 }, (_, i) => `2026-11-${String(i + 1).padStart(2, '0')}`);
    const rec = recordingContext();
    // Wp = 288: floor(288 / 44) = 6 labels, k = ceil(30 / 6) = 5.
    drawCost(rec.ctx, 400, 130, many, [series('opus-4-6', costPalette[0], many.map(() => 1))], null);
    expect(rec.texts().filter((t) => t.y === 113).map((t) => t.text)).toEqual(['11-01', '11-06', '11-11', '11-16', '11-21', '11-26']);
  });

  test('nothing measurable or no room draws nothing', () => {
    for (const [w, values] of [
      [400, [null, 0, null]],
      [100, [1, 2, 3]],
    ] as const) {
      const rec = recordingContext();
      drawCost(rec.ctx, w, 130, days.slice(0, 3), [series('opus-4-6', costPalette[0], [...values])], null);
      expect(rec.calls).toHaveLength(0);
    }
  });

  test.each([
    [48, 0],
    [0, 0],
    [48 + 144, 2],
    [48 + 150, 2],
    [48 + 200, 3],
    [999, 4],
  ])('pointer at %s hovers day %s', (px, day) => expect(hoveredDay(px, 400, 64, 5)).toBe(day));
});
