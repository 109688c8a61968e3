// Test helper: one model's day of the cost-efficiency record, the ratios
// worked out as the daemon does.
import type { CostPoint } from './costSeries';

export const costPoint = (date: string, model: string, cost: number, tasks: number, lines: number): CostPoint => ({
  date,
  model,
  runs: tasks,
  tasks,
  cost_usd: cost,
  lines_added: lines,
  lines_removed: 0,
  lines_changed: lines,
  cost_per_task: tasks ? cost / tasks : 0,
  cost_per_line: lines ? cost / lines : 0,
});
