export { TaskRow, type RowDrag, type TaskRowProps } from './TaskRow';
export { StatusActions, type StatusActionsProps } from './StatusActions';
export { ForecastBadge, forecastColour } from './ForecastBadge';
export { runCheckout, useCheckedOut, useCheckout } from './checkout';
export { findActiveRun } from './activeRun';
export { statusControls, type QuickAction, type StatusControls } from './statusControls';
export { formatLineDelta, formatTaskCost, formatWallClock } from './formats';
