import { axisFont, chartColors, spendDayFont } from './colors';
import type { CostSeries } from './costSeries';
import { layoutEndLabels, type EndPoint } from './endLabels';
import { axisUnitCost, niceScale } from './scale';

// The part of CanvasRenderingContext2D the charts use, so tests can record it.
export type Ctx = Pick<
  CanvasRenderingContext2D,
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'closePath'
  | 'arc'
  | 'fill'
  | 'stroke'
  | 'fillRect'
  | 'fillText'
  | 'fillStyle'
  | 'strokeStyle'
  | 'lineWidth'
  | 'lineJoin'
  | 'lineCap'
  | 'font'
  | 'textAlign'
  | 'textBaseline'
>;

const TOP = 8;
const WIDE = 140;

interface Layout {
  wide: boolean;
  left: number;
  right: number;
  bottom: number;
  W: number;
  H: number;
}

function layout(w: number, h: number, wide: { left: number; right: number; bottom: number }): Layout | null {
  const isWide = w >= WIDE;
  const m = isWide ? wide : { left: 2, right: 2, bottom: 4 };
  const W = w - m.left - m.right;
  const H = h - TOP - m.bottom;
  if (W <= 0 || H <= 0) return null;
  return { wide: isWide, ...m, W, H };
}

function hline(ctx: Ctx, x0: number, x1: number, y: number, color: string) {
  ctx.strokeStyle = color;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(x0, y);
  ctx.lineTo(x1, y);
  ctx.stroke();
}

function dot(ctx: Ctx, x: number, y: number, r: number, color: string) {
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, Math.PI * 2);
  ctx.fill();
}

function axisText(ctx: Ctx, font: string, align: CanvasTextAlign, baseline: CanvasTextBaseline) {
  ctx.font = font;
  ctx.fillStyle = chartColors.axisText;
  ctx.textAlign = align;
  ctx.textBaseline = baseline;
}

const two = (n: number) => String(n).padStart(2, '0');
export const clockLabel = (t: number) => {
  const d = new Date(t);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};

export interface HistoryPoint {
  captured_at: string;
  five_hour_util: number;
}

// Five-hour utilisation over the chosen range (BURN RATE).
export function drawHistory(ctx: Ctx, w: number, h: number, snapshots: readonly HistoryPoint[]) {
  if (snapshots.length < 2) return;
  const l = layout(w, h, { left: 34, right: 10, bottom: 22 });
  if (!l) return;
  const { left, right, bottom, W, H } = l;
  const times = snapshots.map((s) => Date.parse(s.captured_at));
  const t0 = times[0];
  const S = times[times.length - 1] - t0 || 1;
  // A loop, not a spread: a week of 5-s readings is about 121,000 points,
  // near the engine's limit on call arguments.
  let M = 100;
  for (const s of snapshots) if (s.five_hour_util > M) M = s.five_hour_util;
  const x = (t: number) => left + ((t - t0) / S) * W;
  const y = (v: number) => TOP + H - (v / M) * H;

  for (const v of [25, 50, 75, 100]) hline(ctx, left, w - right, y(v), chartColors.grid);

  if (l.wide) {
    axisText(ctx, axisFont, 'right', 'middle');
    for (const v of [0, 25, 50, 75, 100]) ctx.fillText(String(v), left - 6, y(v));
    const k = Math.max(1, Math.min(5, Math.floor(W / 70)));
    ctx.textBaseline = 'top';
    for (let j = 0; j <= k; j++) {
      const t = t0 + (S * j) / k;
      ctx.textAlign = j === 0 ? 'left' : j === k ? 'right' : 'center';
      ctx.fillText(clockLabel(t), x(t), h - bottom + 6);
    }
  }

  const last = snapshots.length - 1;
  ctx.fillStyle = chartColors.area;
  ctx.beginPath();
  ctx.moveTo(x(times[0]), y(0));
  snapshots.forEach((s, i) => ctx.lineTo(x(times[i]), y(s.five_hour_util)));
  ctx.lineTo(x(times[last]), y(0));
  ctx.closePath();
  ctx.fill();

  ctx.strokeStyle = chartColors.line;
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  snapshots.forEach((s, i) =>
    i === 0 ? ctx.moveTo(x(times[i]), y(s.five_hour_util)) : ctx.lineTo(x(times[i]), y(s.five_hour_util)),
  );
  ctx.stroke();

  dot(ctx, Math.min(x(times[last]), w - right - 3), y(snapshots[last].five_hour_util), 3, chartColors.dot);
}

export function spendAxisLabel(v: number): string {
  return '$' + (v >= 1 ? v.toFixed(0) : v.toFixed(2));
}

// Fourteen daily bars (DAILY SPEND); `days` and `values` are in day order.
export function drawSpend(ctx: Ctx, w: number, h: number, days: readonly string[], values: readonly number[]) {
  const l = layout(w, h, { left: 36, right: 12, bottom: 22 });
  if (!l) return;
  const { left, bottom, W, H } = l;
  const base = TOP + H;
  const top = Math.max(0.01, ...values);

  for (let e = 1; e <= 3; e++) hline(ctx, left, left + W, base - (H * e) / 3, chartColors.grid);

  if (l.wide) {
    axisText(ctx, axisFont, 'right', 'middle');
    for (let e = 0; e <= 3; e++) ctx.fillText(spendAxisLabel((top * e) / 3), left - 6, base - (H * e) / 3);
  }

  const n = days.length;
  const slot = W / n;
  const gap = slot > 8 ? 3 : slot > 4 ? 1 : 0;
  const B = Math.max(1, (W - (n - 1) * gap) / n);
  const first = left + (W - (n * B + (n - 1) * gap)) / 2;
  const barX = (i: number) => first + i * (B + gap);

  values.forEach((v, i) => {
    if (v > 0) {
      const bh = (v / top) * H;
      ctx.fillStyle = chartColors.line;
      ctx.fillRect(barX(i), base - bh, B, bh);
    } else {
      ctx.fillStyle = chartColors.emptyBar;
      ctx.fillRect(barX(i), base - 2, B, 2);
    }
  });

  if (l.wide) {
    axisText(ctx, spendDayFont, 'center', 'top');
    const k = Math.max(1, Math.ceil(34 / (B + gap)));
    let previousRight = -Infinity;
    for (let i = 0; i < n; i += k) {
      const centre = Math.min(Math.max(barX(i) + B / 2, 17), w - 17);
      if (centre < previousRight + 17) continue;
      ctx.fillText(days[i].slice(5), centre, h - bottom + 6);
      previousRight = centre + 17;
    }
  }
}

export const COST_HEIGHT = 130;
export const COST_LEFT = 48;
const COST_MAX_LABELLED = 4;

export function costRightMargin(series: readonly CostSeries[]): number {
  if (series.length > COST_MAX_LABELLED) return 12;
  const longest = Math.max(0, ...series.map((s) => s.label.length));
  return 20 + 5.5 * longest;
}

// Hovered day index from the pointer's x within the chart.
export function hoveredDay(pointerX: number, w: number, right: number, days: number): number {
  const f = Math.min(Math.max((pointerX - COST_LEFT) / Math.max(1, w - COST_LEFT - right), 0), 1);
  return Math.round(f * (days - 1));
}

interface SeriesEnd extends EndPoint {
  series: CostSeries;
}

// One line per model over the range (COST PER TASK, COST PER LINE OF CODE).
export function drawCost(
  ctx: Ctx,
  w: number,
  _h: number,
  days: readonly string[],
  series: readonly CostSeries[],
  hover: number | null,
) {
  let peak = 0;
  for (const s of series) for (const v of s.values) if (v !== null && v > peak) peak = v;
  if (!(peak > 0)) return;
  const R = costRightMargin(series);
  const Wp = w - COST_LEFT - R;
  if (Wp <= 0) return;
  const { max, step } = niceScale(peak);
  const n = days.length;
  const x = (i: number) => (n <= 1 ? COST_LEFT + Wp / 2 : COST_LEFT + (i / (n - 1)) * Wp);
  const y = (v: number) => 108 - (v / max) * 100;

  for (let i = 0; i * step <= max + step / 2; i++) {
    const v = i * step;
    hline(ctx, COST_LEFT, COST_LEFT + Wp, y(v), chartColors.grid);
    axisText(ctx, axisFont, 'right', 'middle');
    ctx.fillText(axisUnitCost(v), 42, y(v));
  }

  axisText(ctx, axisFont, 'center', 'top');
  const k = Math.max(1, Math.ceil(n / Math.max(1, Math.floor(Wp / 44))));
  for (let i = 0; i < n; i += k) ctx.fillText(days[i].slice(5), x(i), 113);

  if (hover !== null && hover >= 0 && hover < n) {
    ctx.strokeStyle = chartColors.hover;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(x(hover), 8);
    ctx.lineTo(x(hover), 108);
    ctx.stroke();
  }

  const labelled = series.length <= COST_MAX_LABELLED;
  const ends: SeriesEnd[] = [];
  if (labelled) {
    for (const s of series) {
      for (let i = s.values.length - 1; i >= 0; i--) {
        const v = s.values[i];
        if (v === null) continue;
        ends.push({ series: s, x: x(i), y: y(v) });
        break;
      }
    }
  }
  const placed = layoutEndLabels(ends);

  for (const s of series) {
    ctx.strokeStyle = s.color;
    ctx.lineWidth = 2;
    ctx.lineJoin = 'round';
    ctx.lineCap = 'round';
    ctx.beginPath();
    let drawing = false;
    s.values.forEach((v, i) => {
      if (v === null) {
        drawing = false;
        return;
      }
      if (drawing) ctx.lineTo(x(i), y(v));
      else ctx.moveTo(x(i), y(v));
      drawing = true;
    });
    ctx.stroke();
    s.values.forEach((v, i) => {
      const before = i > 0 ? s.values[i - 1] : null;
      const after = i + 1 < s.values.length ? s.values[i + 1] : null;
      if (v !== null && before == null && after == null) dot(ctx, x(i), y(v), 2.5, s.color);
    });
  }

  for (const { point, labelY } of placed) {
    dot(ctx, point.x, point.y, 4.5, chartColors.halo);
    dot(ctx, point.x, point.y, 3, point.series.color);
    if (Math.abs(labelY - point.y) > 1) {
      ctx.strokeStyle = chartColors.grid;
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(point.x + 4, point.y);
      ctx.lineTo(point.x + 7, labelY);
      ctx.stroke();
    }
    axisText(ctx, axisFont, 'left', 'middle');
    ctx.fillText(point.series.label, point.x + 8, labelY);
  }
}
