import { memo, useEffect, useRef, useState, type DragEvent, type MouseEvent, type ReactNode } from 'react';
import type { ForecastEntry, Run, Task, TaskPR } from '../../../api/types';
import { prDisplayState, prLabel, prStateColour, taskPullRequests } from '../../../lib/prs';
import { taskLabel } from '../../../lib/labels';
import { theme, type Token } from '../../../lib/theme';
import { RunStore, TaskStore, useTaskStore } from '../../../stores';
import { Badge, Button, ConfirmDialog } from '../../../ui';
import { RunConfirm } from '../../runs/RunConfirm';
import { findActiveRun } from './activeRun';
import { CheckedOutMark } from './CheckedOutMark';
import { CheckoutButton } from './CheckoutButton';
import { ForecastBadge } from './ForecastBadge';
import { formatLineDelta, formatTaskCost, formatWallClock } from './formats';
import { RunNowButton } from './RunNowButton';
import { StatusActions } from './StatusActions';
import { StatusBadge } from './StatusBadge';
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

type Confirm = 'cancel' | 'delete';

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
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [logRun, setLogRun] = useState<Run | null>(null);
  const rowRef = useRef<HTMLDivElement>(null);

  // The row the keys outline is kept in view.
  useEffect(() => {
    if (focused) rowRef.current?.scrollIntoView({ block: 'nearest' });
  }, [focused]);

  const label = taskLabel(task);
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

  const cancelRun = () => {
    setConfirm(null);
    void RunStore.getState().cancelActiveRunForTask(task.id);
  };

  const deleteTask = () => {
    setConfirm(null);
    void TaskStore.getState().deleteTask(task.id);
  };

  return (
    <>
      <div
        className={`taskrow${selected ? ' taskrow--selected' : ''}${focused ? ' taskrow--focused' : ''}${
          dragging ? ' taskrow--dragging' : ''
        }`}
        ref={rowRef}
        data-task-id={task.id}
        tabIndex={-1}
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
            <StatusBadge status={task.status} onOpenLog={openLog} />
            {showRunStatus && <Badge variant={task.latest_run_status}>{task.latest_run_status}</Badge>}
            <CheckedOutMark taskId={task.id} className="taskrow__checked-out" />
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
          <RunNowButton task={task} variant="primary" />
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
      <RunConfirm
        ask={confirm === 'cancel' ? { action: 'cancel-active', taskLabel: label } : null}
        onConfirm={cancelRun}
        onCancel={() => setConfirm(null)}
      />
      {confirm === 'delete' && (
        <ConfirmDialog
          open
          title="Delete task"
          message={`Delete ${label} — ${task.title}? Its runs and comments go with it.`}
          confirmLabel="Delete"
          cancelLabel="Cancel"
          destructive
          onConfirm={deleteTask}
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
