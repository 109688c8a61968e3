export { RunsTable, type RunsTableProps } from './RunsTable';
export { RunLogDialog, type RunLogDialogProps } from './RunLogDialog';
export { RunLogViewer, type RunLogViewerProps } from './RunLogViewer';
export { RunEventList, type RunEventListProps } from './RunEventList';
export { CollapsibleText, type CollapsibleTextProps } from './CollapsibleText';
export { formatCost, runDuration, rawLogLines } from './runText';
