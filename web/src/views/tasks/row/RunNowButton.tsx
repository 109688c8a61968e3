import { useState } from 'react';
import type { Task } from '../../../api/types';
import { taskLabel } from '../../../lib/labels';
import { TaskStore, useTaskStore } from '../../../stores';
import { Button, type ButtonVariant } from '../../../ui';
import { RunConfirm } from '../../runs/RunConfirm';

export interface RunNowButtonProps {
  task: Pick<Task, 'id' | 'display_id' | 'status'>;
  variant: ButtonVariant;
}

// "Run now" of a queued or resumable task: asks first, then launches it ahead of
// the queue. The question stays up if the task moves on meanwhile.
export function RunNowButton({ task, variant }: RunNowButtonProps) {
  const launching = useTaskStore((s) => Boolean(s.launching[task.id]));
  const [asking, setAsking] = useState(false);
  const launchable = task.status === 'queued' || task.status === 'resumable';
  return (
    <>
      {launchable && (
        <Button type="button" size="sm" variant={variant} disabled={launching} onClick={() => setAsking(true)}>
          {launching ? 'Launching…' : 'Run now'}
        </Button>
      )}
      <RunConfirm
        ask={asking ? { action: 'run-now', taskLabel: taskLabel(task) } : null}
        onConfirm={() => {
          setAsking(false);
          void TaskStore.getState().runNow(task.id);
        }}
        onCancel={() => setAsking(false)}
      />
    </>
  );
}
