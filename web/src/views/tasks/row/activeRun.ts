// The run whose log a running task's status badge opens.
import { api } from '../../../api/client';
import type { Run } from '../../../api/types';
import { isActiveRunStatus } from '../../../lib/labels';
import { UsageStore } from '../../../stores';

export async function findActiveRun(taskId: number): Promise<Run | null> {
  try {
    const entry = UsageStore.getState().status?.running_runs?.find((r) => r.task_id === taskId);
    if (entry) {
      const runs = await api().listRuns({ taskId, limit: 10 });
      const run = runs.find((r) => r.id === entry.run_id) ?? runs.find((r) => isActiveRunStatus(r.status));
      if (run) return run;
    }
    // The status record may lag behind a run that just started.
    const runs = await api().listRuns({ taskId, limit: 10 });
    return runs.find((r) => isActiveRunStatus(r.status)) ?? null;
  } catch {
    return null;
  }
}
