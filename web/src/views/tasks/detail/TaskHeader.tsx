import type { Run, Task, TaskPR } from '../../../api/types';
import { taskLabel } from '../../../lib/labels';
import { prDisplayState, prLabel, prStateColour } from '../../../lib/prs';
import { theme } from '../../../lib/theme';
import { Button } from '../../../ui';
import { RunConfirm } from '../../runs/RunConfirm';
import { useRunCancel } from '../../runs/useRunCancel';
import { CheckedOutMark, RunNowButton, StatusActions, StatusBadge } from '../row';
import { PrAnchor } from '../row/PrAnchor';

export interface TaskHeaderProps {
  task: Task;
  prs: TaskPR[];
  /** The task's active run among the loaded ones; "Cancel run" needs it. */
  activeRun: Run | undefined;
  onBack: () => void;
  onEdit: (taskId: number) => void;
  onOpenLog: () => void;
}

// The task page's top line: back, the task, its pull requests and marks, and its actions.
export function TaskHeader({ task, prs, activeRun, onBack, onEdit, onOpenLog }: TaskHeaderProps) {
  const cancel = useRunCancel(task.id);
  return (
    <div className="taskdetail__header">
      <Button type="button" size="sm" variant="ghost" onClick={onBack}>
        ← BACK
      </Button>
      <span className="taskdetail__label">{taskLabel(task)}</span>
      <span className="taskdetail__title">{task.title}</span>
      {prs.map((pr, i) => (
        <PrAnchor
          key={`${pr.id}-${i}`}
          pr={pr}
          className="taskdetail__pr-small"
          style={{ color: theme[prStateColour(prDisplayState(pr))] }}
        >
          {prLabel(pr, 'PR')}
        </PrAnchor>
      ))}
      <CheckedOutMark taskId={task.id} className="taskdetail__checked-out" />
      <StatusBadge status={task.status} onOpenLog={onOpenLog} />
      <span className="taskdetail__actions">
        <RunNowButton task={task} variant="accent" />
        {activeRun && (
          <Button type="button" size="sm" variant="danger" onClick={() => cancel.ask(activeRun.id)}>
            Cancel run
          </Button>
        )}
        <StatusActions task={task} quickActions={task.status !== 'pr_created'} />
        <Button type="button" size="sm" variant="ghost" onClick={() => onEdit(task.id)}>
          Edit
        </Button>
      </span>
      <RunConfirm {...cancel.confirm} />
    </div>
  );
}
