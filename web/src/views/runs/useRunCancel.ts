import { useState } from 'react';
import { RunStore } from '../../stores';
import type { RunConfirmProps } from './RunConfirm';

export interface RunCancel {
  /** Asks before killing this run. */
  ask: (runId: number) => void;
  /** What the confirmation shows and does. */
  confirm: RunConfirmProps;
}

// A list of runs asks before it kills one, then reads its runs again so that the
// ended run shows without waiting for the event.
export function useRunCancel(taskId: number | undefined): RunCancel {
  const [runId, setRunId] = useState<number | null>(null);
  const cancel = async () => {
    const id = runId;
    setRunId(null);
    if (id === null) return;
    await RunStore.getState().cancelRun(id);
    await RunStore.getState().fetchRuns(taskId);
  };
  return {
    ask: setRunId,
    confirm: {
      ask: runId === null ? null : { action: 'cancel', runId },
      onConfirm: () => void cancel(),
      onCancel: () => setRunId(null),
    },
  };
}
