// The page of one task: review, requests, prompt, stats, pull requests, runs,
// comments and attachments, with the task's actions.
import { useEffect, useState } from 'react';
import { api, errorMessage } from '../../../api/client';
import type { Run, Task } from '../../../api/types';
import { isActiveRunStatus } from '../../../lib/labels';
import { prDisplayState, prLabel, prStateColour, taskPullRequests } from '../../../lib/prs';
import { theme } from '../../../lib/theme';
import {
  RunStore,
  TaskStore,
  useRequestStore,
  useRunStore,
  useTaskStore,
} from '../../../stores';
import { Badge, Button, ConfirmDialog, showError } from '../../../ui';
import { RunLogDialog, RunsTable } from '../../runs';
import { AttachmentsPanel, CommentThread } from '../comments';
import { RequestPanel } from '../requests';
import { formatLineDelta, formatTaskCost, formatWallClock, StatusActions, useCheckedOut, useCheckout } from '../row';
import { PrAnchor } from '../row/PrAnchor';
import { PrStrip } from './prLinks';
import { PrActions, PullRequestRows } from './PullRequests';
import { ReviewBanner } from './ReviewBanner';

export interface TaskDetailProps {
  task: Task;
  onBack: () => void;
  onEdit: (taskId: number) => void;
}

async function firstActiveOrById(taskId: number, runId: number | null): Promise<Run | null> {
  try {
    const runs = await api().listRuns({ taskId, limit: 10 });
    return (
      (runId !== null ? runs.find((r) => r.id === runId) : undefined) ??
      runs.find((r) => isActiveRunStatus(r.status)) ??
      null
    );
  } catch {
    // No log to open; nothing to report.
    return null;
  }
}

function Heading({ children }: { children: string }) {
  return <h3 className="taskdetail__heading">{children}</h3>;
}

// Keyed by the task: another task's page starts with no typed comment, busy
// flag, open dialog or log of its own.
export function TaskDetail(props: TaskDetailProps) {
  return <TaskPage key={props.task.id} {...props} />;
}

function TaskPage({ task: given, onBack, onEdit }: TaskDetailProps) {
  // The store's record carries status changes and events the moment they land.
  const selected = useTaskStore((s) => s.selectedTask);
  const task = selected && selected.id === given.id ? selected : given;
  const stats = useTaskStore((s) => s.stats[String(task.id)]);
  const launching = useTaskStore((s) => Boolean(s.launching[task.id]));
  const pendingLogRunId = useTaskStore((s) => s.pendingLogRunId);
  const runs = useRunStore((s) => s.runs);
  const revision = useRequestStore((s) => s.revision);
  const checkedOut = useCheckedOut(task.id);

  const [checkingOut, checkout] = useCheckout(task.id);
  const [refreshing, setRefreshing] = useState(false);
  const [logRun, setLogRun] = useState<Run | null>(null);
  const [confirmRun, setConfirmRun] = useState(false);
  const [cancelRunId, setCancelRunId] = useState<number | null>(null);
  const [answered, setAnswered] = useState(0);

  const label = task.display_id || `QL${task.id}`;
  const running = task.status === 'running';
  const review = task.status === 'pr_created';
  const waiting = task.status === 'awaiting_human';
  const launchable = task.status === 'queued' || task.status === 'resumable';
  const prs = taskPullRequests(task);
  // The store may still hold another view's runs until this page's table loads.
  const activeRun = running ? runs.find((r) => r.task_id === task.id && isActiveRunStatus(r.status)) : undefined;
  const refreshKey = `${revision}:${answered}`;

  // Arriving from an active agent's chip opens that run's log, once.
  // The store's value, not the rendered one: an effect run again on the same
  // render (strict mode) finds it cleared and looks nothing up twice.
  useEffect(() => {
    const runId = TaskStore.getState().pendingLogRunId;
    if (runId === null) return;
    TaskStore.getState().clearPendingLogRunId();
    void firstActiveOrById(task.id, runId).then((run) => run && setLogRun(run));
  }, [task.id, pendingLogRunId]);

  const openActiveLog = async () => {
    if (activeRun) {
      setLogRun(activeRun);
      return;
    }
    const run = await firstActiveOrById(task.id, null);
    if (run) setLogRun(run);
  };

  const refresh = async () => {
    setRefreshing(true);
    try {
      await api().refreshTaskPRs(task.id);
      await TaskStore.getState().fetchTasks();
    } catch (err) {
      showError("Couldn't refresh PR status", errorMessage(err));
    } finally {
      setRefreshing(false);
    }
  };


  const runNow = () => {
    setConfirmRun(false);
    void TaskStore.getState().runNow(task.id);
  };

  const cancelRun = async () => {
    const runId = cancelRunId;
    setCancelRunId(null);
    if (runId === null) return;
    await RunStore.getState().cancelRun(runId);
    await RunStore.getState().fetchRuns(task.id);
  };

  const prActions = (tooltips: boolean) => (
    <PrActions
      refreshing={refreshing}
      checkingOut={checkingOut}
      onRefresh={() => void refresh()}
      onCheckout={() => void checkout()}
      tooltips={tooltips}
    />
  );

  // The dialog follows the store's newer record of the same run.
  const shownLogRun = logRun ? (runs.find((r) => r.id === logRun.id) ?? logRun) : null;

  return (
    <div className="taskdetail" data-task-id={task.id}>
      {review && <ReviewBanner task={task} prs={prs} />}

      <RequestPanel taskId={task.id} waiting={waiting} onAnswered={() => setAnswered((n) => n + 1)} />

      <div className="taskdetail__header">
        <Button type="button" size="sm" variant="ghost" onClick={onBack}>
          ← BACK
        </Button>
        <span className="taskdetail__label">{label}</span>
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
        {checkedOut && (
          <span className="taskdetail__checked-out" style={{ color: theme.sage }}>
            ✓ Checked out
          </span>
        )}
        {running ? (
          <Badge variant={task.status} onClick={() => void openActiveLog()} title="Open the active run's log">
            {task.status}
          </Badge>
        ) : (
          <Badge variant={task.status}>{task.status}</Badge>
        )}
        <span className="taskdetail__actions">
          {launchable && (
            <Button type="button" size="sm" variant="accent" disabled={launching} onClick={() => setConfirmRun(true)}>
              {launching ? 'Launching…' : 'Run now'}
            </Button>
          )}
          {running && activeRun && (
            <Button type="button" size="sm" variant="danger" onClick={() => setCancelRunId(activeRun.id)}>
              Cancel run
            </Button>
          )}
          <StatusActions task={task} quickActions={!review} />
          <Button type="button" size="sm" variant="ghost" onClick={() => onEdit(task.id)}>
            Edit
          </Button>
        </span>
      </div>

      {!review && prs.length > 0 && <PrStrip prs={prs} fallback="Open PR" />}

      {task.summary && (
        <section className="taskdetail__section">
          <Heading>SUMMARY</Heading>
          <p className="taskdetail__summary">{task.summary}</p>
        </section>
      )}

      {task.prompt && (
        <section className="taskdetail__section">
          <Heading>PROMPT</Heading>
          <pre className="taskdetail__prompt">{task.prompt}</pre>
        </section>
      )}

      <div className="taskdetail__info">
        {task.repo_path && (
          <span>
            Repo <span className="taskdetail__value">{task.repo_path}</span>
          </span>
        )}
        <span>
          Session <span className="taskdetail__value">{task.has_session ? 'yes' : 'no'}</span>
        </span>
      </div>

      {stats && stats.runs > 0 && (
        <section className="taskdetail__section">
          <Heading>STATS</Heading>
          <div className="taskdetail__stats">
            <span>
              Cost <span className="taskdetail__value">{formatTaskCost(stats.cost_usd)}</span>
            </span>
            <span>
              Lines <span className="taskdetail__value">{formatLineDelta(stats.lines_added, stats.lines_removed)}</span>
            </span>
            <span>
              Time <span className="taskdetail__value">{formatWallClock(stats.duration_sec)}</span>
            </span>
            <span>
              Runs <span className="taskdetail__value">{stats.runs}</span>
            </span>
            {stats.model && (
              <span>
                Model <span className="taskdetail__value">{stats.model}</span>
              </span>
            )}
          </div>
        </section>
      )}

      {prs.length > 0 && (
        <section className="taskdetail__section">
          <div className="taskdetail__heading-line">
            <Heading>PULL REQUESTS</Heading>
            {prActions(true)}
          </div>
          <PullRequestRows prs={prs} />
        </section>
      )}

      <section className="taskdetail__section">
        <Heading>RUNS</Heading>
        <RunsTable taskId={task.id} />
      </section>

      <section className="taskdetail__section">
        <Heading>COMMENTS</Heading>
        <CommentThread taskId={task.id} running={running} refreshKey={refreshKey} />
      </section>

      {prs.length > 0 && (
        <div className="taskdetail__closing">
          <PrStrip prs={prs} fallback="Review PR" />
          {prActions(false)}
        </div>
      )}

      <section className="taskdetail__section">
        <Heading>ATTACHMENTS</Heading>
        <AttachmentsPanel taskId={task.id} />
      </section>

      <RunLogDialog run={shownLogRun} onClose={() => setLogRun(null)} />
      <ConfirmDialog
        open={confirmRun}
        title="Run now"
        message={`Launch ${label} immediately, ahead of the queue?`}
        confirmLabel="Run now"
        cancelLabel="Cancel"
        onConfirm={runNow}
        onCancel={() => setConfirmRun(false)}
      />
      <ConfirmDialog
        open={cancelRunId !== null}
        title="Cancel run"
        message={`Kill run #${cancelRunId ?? ''} now? The agent stops mid-work; the task stays resumable if it recorded a session.`}
        confirmLabel="Cancel run"
        cancelLabel="Keep running"
        destructive
        onConfirm={() => void cancelRun()}
        onCancel={() => setCancelRunId(null)}
      />
    </div>
  );
}
