import { useState } from 'react';
import type { Run } from '../../api/types';
import { RunStore } from '../../stores';
import { RunConfirm } from './RunConfirm';
import { RunLogModal, useResumeCopy } from './RunLogModal';

export interface RunLogDialogProps {
  /** Open while a record is given. */
  run: Run | null | undefined;
  onClose: () => void;
}

/** One run's log for callers that hold the record (task list, task page). */
export function RunLogDialog({ run, onClose }: RunLogDialogProps) {
  const [confirming, setConfirming] = useState(false);
  const resume = useResumeCopy();
  if (!run) return null;
  return (
    <>
      <RunLogModal
        runId={run.id}
        run={run}
        onClose={onClose}
        onCancelRun={() => setConfirming(true)}
        resumeBusy={resume.busy}
        onCopyResume={() => void resume.copy(run.id)}
      />
      <RunConfirm
        ask={confirming ? { action: 'cancel', runId: run.id } : null}
        onConfirm={() => {
          setConfirming(false);
          // The list follows through the event stream.
          void RunStore.getState().cancelRun(run.id);
        }}
        onCancel={() => setConfirming(false)}
      />
    </>
  );
}
