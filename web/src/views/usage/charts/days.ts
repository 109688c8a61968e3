// Day keys are UTC calendar days (YYYY-MM-DD), like the first ten characters
// of a run's started_at; the steps between them are local days, so around a
// daylight-saving change a UTC day can repeat or be skipped.

export interface SpendRun {
  started_at?: string | null;
  cost_usd: number;
}

export const utcDay = (t: number): string => new Date(t).toISOString().slice(0, 10);

// The moment `now` moved back n local days.
export function localDaysBack(now: number, n: number): number {
  const d = new Date(now);
  d.setDate(d.getDate() - n);
  return d.getTime();
}

export function dailyTotals(runs: readonly SpendRun[]): Map<string, number> {
  const totals = new Map<string, number>();
  for (const run of runs) {
    if (!run.started_at || !run.cost_usd) continue;
    const day = run.started_at.slice(0, 10);
    totals.set(day, (totals.get(day) ?? 0) + run.cost_usd);
  }
  return totals;
}

export function totalSpend(runs: readonly SpendRun[]): number {
  let sum = 0;
  for (const run of runs) sum += run.cost_usd || 0;
  return sum;
}

// The 14 days of the spend chart, oldest first.
export function spendDays(now: number): string[] {
  const days: string[] = [];
  for (let n = 13; n >= 0; n--) days.push(utcDay(localDaysBack(now, n)));
  return days;
}

// The cost charts' range: whole UTC days back from today's UTC day.
export function costDays(range: number, now: number): string[] {
  const today = new Date(utcDay(now) + 'T00:00:00Z').getTime();
  const days: string[] = [];
  for (let r = range - 1; r >= 0; r--) days.push(utcDay(today - r * 86_400_000));
  return days;
}

export interface HeatCell {
  day: string;
  future: boolean;
}

// 13 columns oldest first, each Monday to Sunday.
export function heatmapWeeks(now: number): HeatCell[][] {
  const weekday = (new Date(now).getDay() + 6) % 7;
  const weeks: HeatCell[][] = [];
  for (let c = 0; c < 13; c++) {
    const column: HeatCell[] = [];
    for (let r = 0; r < 7; r++) {
      const back = (12 - c) * 7 + weekday - r;
      column.push({ day: utcDay(localDaysBack(now, back)), future: back < 0 });
    }
    weeks.push(column);
  }
  return weeks;
}

export function heatLevel(spend: number, top: number): number {
  if (!spend || !top) return 0;
  const ratio = spend / top;
  if (ratio < 0.15) return 1;
  if (ratio < 0.4) return 2;
  if (ratio < 0.7) return 3;
  return 4;
}

const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// Month names over the columns whose Thursday starts a new month.
export function monthLabels(weeks: readonly HeatCell[][]): { column: number; name: string }[] {
  const labels: { column: number; name: string }[] = [];
  let previous = '';
  weeks.forEach((column, c) => {
    const name = months[Number(column[3].day.slice(5, 7)) - 1] ?? '';
    if (name !== previous) labels.push({ column: c, name });
    previous = name;
  });
  return labels;
}

export function heatCellSize(width: number | null): number {
  if (!width) return 12;
  return Math.max(5, Math.min(12, Math.floor((width - 26 - 26) / 13)));
}
