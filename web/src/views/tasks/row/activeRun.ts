// The run whose log a running task's status badge, or an agent's chip, opens.
import { api } from '../../../api/client';
import type { Run } from '../../../api/types';
import { isActiveRunStatus } from '../../../lib/labels';
import { UsageStore } from '../../../stores';

const latestTen = (taskId: number) => api().listRuns({ taskId, limit: 10 });

function pick(runs: readonly Run[], runId: number | null): Run | null {
  return (
    (runId !== null ? runs.find((r) => r.id === runId) : undefined) ??
    runs.find((r) => isActiveRunStatus(r.status)) ??
    null
  );
}

/** Among the task's latest ten runs, the one with this id, else the first active one; null when neither is there or the lookup fails. */
export async function findRun(taskId: number, runId: number | null): Promise<Run | null> {
  try {
    return pick(await latestTen(taskId), runId);
  } catch {
    // No log to open; nothing to report.
    return null;
  }
}

/** The run the status record names for the task, else its first active one. */
export async function findActiveRun(taskId: number): Promise<Run | null> {
  try {
    const entry = UsageStore.getState().status?.running_runs?.find((r) => r.task_id === taskId);
    if (entry) {
      const run = pick(await latestTen(taskId), entry.run_id);
      if (run) return run;
    }
    // The status record may lag behind a run that just started.
    return pick(await latestTen(taskId), null);
  } catch {
    return null;
  }
}
