import { chartColors, costPalette } from './colors';

// The cost-efficiency record of GET /api/usage/cost-efficiency.
export interface CostPoint {
  date: string;
  model: string;
  runs: number;
  tasks: number;
  cost_usd: number;
  lines_added: number;
  lines_removed: number;
  lines_changed: number;
  cost_per_task: number;
  cost_per_line: number;
}

export interface CostEfficiencyRecord {
  models: string[];
  points: CostPoint[];
  totals: CostPoint[];
}

export type CostMeasure = 'tasks' | 'lines_changed';

export interface CostSeries {
  model: string;
  label: string;
  color: string;
  values: (number | null)[];
  total: CostPoint | null;
}

export const PLOTTED_MODELS = 5;

// claude-haiku-4-5-20251001 reads haiku-4-5; claude-opus-4-6 reads opus-4-6.
export function costLabel(model: string): string {
  return model.replace(/^claude-/, '').replace(/-\d{8}$/, '');
}

const ratio = (cost: number, count: number): number | null => (count > 0 ? cost / count : null);

export function buildCostSeries(
  record: CostEfficiencyRecord,
  days: readonly string[],
  measure: CostMeasure,
): CostSeries[] {
  const models = record.models ?? [];
  const plotted = models.slice(0, PLOTTED_MODELS);
  const others = new Set(models.slice(PLOTTED_MODELS));
  const dayIndex = new Map(days.map((d, i) => [d, i]));
  const totals = record.totals ?? [];

  const series: CostSeries[] = plotted.map((model, i) => ({
    model,
    label: costLabel(model),
    color: costPalette[i],
    values: days.map(() => null),
    total: totals.find((t) => t.model === model) ?? null,
  }));
  const byModel = new Map(series.map((s) => [s.model, s]));
  const otherCost = days.map(() => 0);
  const otherCount = days.map(() => 0);

  for (const point of record.points ?? []) {
    const i = dayIndex.get(point.date);
    if (i === undefined) continue;
    if (others.has(point.model)) {
      otherCost[i] += point.cost_usd;
      otherCount[i] += point[measure];
      continue;
    }
    const s = byModel.get(point.model);
    if (s) s.values[i] = ratio(point.cost_usd, point[measure]);
  }

  if (others.size > 0) {
    const total: CostPoint = {
      date: '',
      model: 'other',
      runs: 0,
      tasks: 0,
      cost_usd: 0,
      lines_added: 0,
      lines_removed: 0,
      lines_changed: 0,
      cost_per_task: 0,
      cost_per_line: 0,
    };
    for (const t of totals) {
      if (!others.has(t.model)) continue;
      total.runs += t.runs;
      total.tasks += t.tasks;
      total.cost_usd += t.cost_usd;
      total.lines_added += t.lines_added;
      total.lines_removed += t.lines_removed;
      total.lines_changed += t.lines_changed;
    }
    total.cost_per_task = total.tasks ? total.cost_usd / total.tasks : 0;
    total.cost_per_line = total.lines_changed ? total.cost_usd / total.lines_changed : 0;
    series.push({
      model: 'other',
      label: `other (${others.size})`,
      color: chartColors.other,
      values: days.map((_, i) => ratio(otherCost[i], otherCount[i])),
      total,
    });
  }

  return series.filter((s) => s.values.some((v) => v !== null && v > 0));
}

export function costPeak(series: readonly CostSeries[]): number {
  let peak = 0;
  for (const s of series) for (const v of s.values) if (v !== null && v > peak) peak = v;
  return peak;
}
