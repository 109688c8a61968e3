// The chart layer of the USAGE tab; the panels that fetch and hold the data
// live in the view.
export { CanvasChart, type DrawFn } from './CanvasChart';
export { CostLineChart } from './CostLineChart';
export { HeatmapGrid } from './HeatmapGrid';
export { useElementWidth } from './elementWidth';
export { drawCost, drawHistory, drawSpend, COST_HEIGHT, type HistoryPoint } from './draw';
export {
  buildCostSeries,
  costLabel,
  costPeak,
  type CostEfficiencyRecord,
  type CostMeasure,
  type CostPoint,
  type CostSeries,
} from './costSeries';
export { costDays, dailyTotals, spendDays, totalSpend, type SpendRun } from './days';
export { formatUnitCost, niceScale } from './scale';
export { chartColors, costPalette, heatLevels } from './colors';
