import { memo, useState, type DragEvent, type MouseEvent, type ReactNode } from 'react';
import type { ForecastEntry, Run, Task, TaskPR } from '../../../api/types';
import { prDisplayState, prLabel, prStateColour, taskPullRequests } from '../../../lib/prs';
import { taskLabel } from '../../../lib/labels';
import { theme, type Token } from '../../../lib/theme';
import { RunStore, TaskStore, useTaskStore } from '../../../stores';
import { Badge, Button, ConfirmDialog } from '../../../ui';
import { findActiveRun } from './activeRun';
import { useCheckedOut } from './checkout';
import { CheckoutButton } from './CheckoutButton';
import { ForecastBadge } from './ForecastBadge';
import { formatLineDelta, formatTaskCost, formatWallClock } from './formats';
import { StatusActions } from './StatusActions';
import { PrAnchor } from './PrAnchor';

export interface TaskRowProps {
  task: Task;
  forecast?: ForecastEntry | null;
  selected: boolean;
  onSelect: (id: number) => void;
  onEdit?: (id: number) => void;
  /** Draws the log dialog of the run the running badge opened. */
  renderRunLog?: (run: Run, onClose: () => void) => ReactNode;
  /** The keyboard outline of the list. */
  focused?: boolean;
  /** Makes the "=" handle draggable; one object shared by all rows of a list. */
  drag?: RowDrag | null;
  /** This row is the one being dragged. */
  dragging?: boolean;
}

export interface RowDrag {
  start: (taskId: number, e: DragEvent<HTMLElement>) => void;
  end: (e: DragEvent<HTMLElement>) => void;
}

type Confirm = 'run' | 'cancel' | 'delete';

function stripColour(status: string): Token {
  if (status === 'running' || status === 'queued' || status === 'resumable') return 'dim';
  if (status === 'done') return 'sage';
  return 'muted';
}

function PrLink({ pr, review }: { pr: TaskPR; review: boolean }) {
  const state = prDisplayState(pr);
  const colour = state === 'unknown' ? (review ? 'amber' : 'dim') : prStateColour(state);
  return (
    <PrAnchor
      pr={pr}
      className={`taskrow__pr${review ? ' taskrow__pr--review' : ''}`}
      style={{ color: theme[colour] }}
      onClick={(e) => e.stopPropagation()}
    >
      {prLabel(pr, review ? 'Review PR' : 'PR')}
    </PrAnchor>
  );
}

const stop = (e: MouseEvent) => e.stopPropagation();

function TaskRowView({
  task,
  forecast,
  selected,
  onSelect,
  onEdit,
  renderRunLog,
  focused = false,
  drag,
  dragging = false,
}: TaskRowProps) {
  const stats = useTaskStore((s) => s.stats[String(task.id)]);
  const launching = useTaskStore((s) => Boolean(s.launching[task.id]));
  const checkedOut = useCheckedOut(task.id);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [logRun, setLogRun] = useState<Run | null>(null);

  const label = taskLabel([task], task.id);
  const running = task.status === 'running';
  const review = task.status === 'pr_created';
  const prs = taskPullRequests(task);
  const showRunStatus =
    Boolean(task.latest_run_status) && task.latest_run_status !== task.status && task.status !== 'done' && !review;

  const openLog = async (e: MouseEvent) => {
    e.stopPropagation();
    const run = await findActiveRun(task.id);
    if (run) setLogRun(run);
  };


  const act = (which: Confirm) => {
    setConfirm(null);
    if (which === 'run') void TaskStore.getState().runNow(task.id);
    else if (which === 'cancel') void RunStore.getState().cancelActiveRunForTask(task.id);
    else void TaskStore.getState().deleteTask(task.id);
  };

  const dialogs: Record<Confirm, { title: string; message: string; confirm: string; cancel: string; destructive: boolean }> = {
    run: {
      title: 'Run now',
      message: `Launch ${label} immediately, ahead of the queue?`,
      confirm: 'Run now',
      cancel: 'Cancel',
      destructive: false,
    },
    cancel: {
      title: 'Cancel run',
      message: `Kill the active run for ${label} now? The agent stops mid-work; the task stays resumable if it recorded a session.`,
      confirm: 'Cancel run',
      cancel: 'Keep running',
      destructive: true,
    },
    delete: {
      title: 'Delete task',
      message: `Delete ${label} — ${task.title}? Its runs and comments go with it.`,
      confirm: 'Delete',
      cancel: 'Cancel',
      destructive: true,
    },
  };
  const dialog = confirm ? dialogs[confirm] : null;

  return (
    <>
      <div
        className={`taskrow${selected ? ' taskrow--selected' : ''}${focused ? ' taskrow--focused' : ''}${
          dragging ? ' taskrow--dragging' : ''
        }`}
        data-task-id={task.id}
        onClick={() => onSelect(task.id)}
      >
        <span
          className={`taskrow__strip${running ? ' taskrow__strip--running' : ''}`}
          style={{ background: theme[stripColour(task.status)] }}
        />
        <span
          className={`taskrow__handle${drag ? '' : ' taskrow__handle--off'}`}
          onClick={stop}
          draggable={drag ? true : undefined}
          title={drag ? 'Drag to reorder' : undefined}
          onDragStart={drag ? (e) => drag.start(task.id, e) : undefined}
          onDragEnd={drag ? (e) => drag.end(e) : undefined}
        >
          =
        </span>
        <div className="taskrow__body">
          <div className="taskrow__line">
            <span className="taskrow__label">{label}</span>
            <span className="taskrow__title">{task.title}</span>
          </div>
          <div className="taskrow__line taskrow__line--meta">
            {running ? (
              <Badge variant={task.status} onClick={openLog} title="Open the active run's log">
                {task.status}
              </Badge>
            ) : (
              <Badge variant={task.status}>{task.status}</Badge>
            )}
            {showRunStatus && <Badge variant={task.latest_run_status}>{task.latest_run_status}</Badge>}
            {checkedOut && (
              <span className="taskrow__checked-out" style={{ color: theme.sage }}>
                ✓ Checked out
              </span>
            )}
            {prs.map((pr, i) => (
              <PrLink key={`${pr.id}-${i}`} pr={pr} review={review} />
            ))}
            {forecast && !running && <ForecastBadge entry={forecast} />}
          </div>
          {stats && stats.runs > 0 && (
            <div className="taskrow__line taskrow__stats">
              <span title="Total cost">{formatTaskCost(stats.cost_usd)}</span>
              <span title="Lines changed">{formatLineDelta(stats.lines_added, stats.lines_removed)}</span>
              <span title="Total wall-clock time">{formatWallClock(stats.duration_sec)}</span>
              <span title="Number of runs">
                {stats.runs} {stats.runs === 1 ? 'run' : 'runs'}
              </span>
            </div>
          )}
        </div>
        <div className="taskrow__actions" onClick={stop}>
          {prs.length > 0 && (
            <CheckoutButton taskId={task.id} />
          )}
          {(task.status === 'queued' || task.status === 'resumable') && (
            <Button type="button" size="sm" variant="primary" disabled={launching} onClick={() => setConfirm('run')}>
              {launching ? 'Launching…' : 'Run now'}
            </Button>
          )}
          {running && (
            <Button type="button" size="sm" variant="danger" onClick={() => setConfirm('cancel')}>
              Cancel
            </Button>
          )}
          {onEdit && (
            <Button type="button" size="sm" variant="ghost" onClick={() => onEdit(task.id)}>
              Edit
            </Button>
          )}
          <StatusActions task={task} />
          {!running && (
            <Button type="button" size="sm" variant="ghost" onClick={() => setConfirm('delete')}>
              Del
            </Button>
          )}
        </div>
      </div>
      {dialog && confirm && (
        <ConfirmDialog
          open
          title={dialog.title}
          message={dialog.message}
          confirmLabel={dialog.confirm}
          cancelLabel={dialog.cancel}
          destructive={dialog.destructive}
          onConfirm={() => act(confirm)}
          onCancel={() => setConfirm(null)}
        />
      )}
      {logRun && renderRunLog?.(logRun, () => setLogRun(null))}
    </>
  );
}

function sameForecast(a: ForecastEntry | null | undefined, b: ForecastEntry | null | undefined): boolean {
  if (!a || !b) return !a === !b;
  return a.reason_code === b.reason_code && a.reason === b.reason;
}

// Rows re-render only when their own task record (shared by identity across
// refetches), selection, forecast or callbacks change.
export const TaskRow = memo(
  TaskRowView,
  (a, b) =>
    a.task === b.task &&
    a.selected === b.selected &&
    a.focused === b.focused &&
    a.drag === b.drag &&
    a.dragging === b.dragging &&
    sameForecast(a.forecast, b.forecast) &&
    a.onSelect === b.onSelect &&
    a.onEdit === b.onEdit &&
    a.renderRunLog === b.renderRunLog,
);
TaskRow.displayName = 'TaskRow';
