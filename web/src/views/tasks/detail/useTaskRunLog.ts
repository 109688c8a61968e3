import { useEffect, useState } from 'react';
import type { Run } from '../../../api/types';
import { TaskStore, useRunStore, useTaskStore } from '../../../stores';
import { findRun } from '../row';

export interface TaskRunLog {
  /** The run whose log is open, as the store last saw it; null while closed. */
  run: Run | null;
  /** Opens the active run's log, looked up when the page has not loaded it. */
  openActive: () => Promise<void>;
  close: () => void;
}

// The run log of the task page: the run an agent's chip asked for on arrival, or
// the active one from the status badge.
export function useTaskRunLog(taskId: number, activeRun: Run | undefined): TaskRunLog {
  const pendingLogRunId = useTaskStore((s) => s.pendingLogRunId);
  const runs = useRunStore((s) => s.runs);
  const [logRun, setLogRun] = useState<Run | null>(null);

  // Arriving from an active agent's chip opens that run's log, once.
  // The store's value, not the rendered one: an effect run again on the same
  // render (strict mode) finds it cleared and looks nothing up twice.
  useEffect(() => {
    const runId = TaskStore.getState().pendingLogRunId;
    if (runId === null) return;
    TaskStore.getState().clearPendingLogRunId();
    void findRun(taskId, runId).then((run) => run && setLogRun(run));
  }, [taskId, pendingLogRunId]);

  const openActive = async () => {
    if (activeRun) {
      setLogRun(activeRun);
      return;
    }
    const run = await findRun(taskId, null);
    if (run) setLogRun(run);
  };

  // The dialog follows the store's newer record of the same run.
  const shown = logRun ? (runs.find((r) => r.id === logRun.id) ?? logRun) : null;
  return { run: shown, openActive, close: () => setLogRun(null) };
}
