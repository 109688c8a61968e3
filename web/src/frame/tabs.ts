export type Tab = 'tasks' | 'runs' | 'usage' | 'config';

// In strip order; the digit keys 1-4 follow it.
export const TABS: readonly { id: Tab; label: string }[] = [
  { id: 'tasks', label: 'TASKS' },
  { id: 'runs', label: 'RUNS' },
  { id: 'usage', label: 'USAGE' },
  { id: 'config', label: 'CONFIG' },
];
