import type { MouseEvent } from 'react';
import { Badge } from '../../../ui';

export interface StatusBadgeProps {
  status: string;
  /** Called from a running task's badge. */
  onOpenLog: (e: MouseEvent) => void;
}

// A task's status; a running task's badge opens the active run's log.
export function StatusBadge({ status, onOpenLog }: StatusBadgeProps) {
  if (status !== 'running') return <Badge variant={status}>{status}</Badge>;
  return (
    <Badge variant={status} onClick={onOpenLog} title="Open the active run's log">
      {status}
    </Badge>
  );
}
