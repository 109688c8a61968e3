import { useEffect, useState } from 'react';
import type { Run, Task } from '../../api/types';
import { formatClockTime, formatTimestamp } from '../../lib/format';
import { isActiveRunStatus } from '../../lib/labels';
import { RunStore, useResyncs, useRunStore, useTaskStore } from '../../stores';
import { Spinner } from '../../ui';
import { RunConfirm } from './RunConfirm';
import { RunLogModal, useResumeCopy } from './RunLogModal';
import { formatCost, runDuration, runStatusColour } from './runText';
import { useRunCancel } from './useRunCancel';

export interface RunsTableProps {
  /** Only this task's runs; all tasks when absent. */
  taskId?: number;
}

export function RunsTable({ taskId }: RunsTableProps) {
  const runs = useRunStore((s) => s.runs);
  const loading = useRunStore((s) => s.loading);
  const tasks = useTaskStore((s) => s.tasks);
  const [logRunId, setLogRunId] = useState<number | null>(null);
  const cancel = useRunCancel(taskId);
  const resume = useResumeCopy();

  const resyncs = useResyncs();
  useEffect(() => {
    void RunStore.getState().fetchRuns(taskId);
  }, [taskId, resyncs]);

  // Durations of active runs move on whenever the store redraws the table.
  const now = Date.now();
  const logRun = logRunId === null ? undefined : runs.find((r) => r.id === logRunId);

  return (
    <div className="runs-table">
      {loading ? (
        <div className="runs-table__loading">
          <Spinner />
        </div>
      ) : runs.length === 0 ? (
        <div className="runs-table__empty">No runs found</div>
      ) : (
        <div className="runs-table__grid" role="table">
          <div className="runs-table__row runs-table__row--head" role="row">
            <span role="columnheader">ID</span>
            <span role="columnheader">Task</span>
            <span role="columnheader">Status</span>
            <span role="columnheader">Started</span>
            <span role="columnheader" className="runs-table__num">
              Cost
            </span>
            <span role="columnheader" className="runs-table__num">
              Turns
            </span>
            <span role="columnheader" className="runs-table__num">
              Dur
            </span>
            <span role="columnheader" />
          </div>
          {runs.map((run) => (
            <RunRow
              key={run.id}
              run={run}
              tasks={tasks}
              now={now}
              onOpen={() => setLogRunId(run.id)}
              onCancel={() => cancel.ask(run.id)}
            />
          ))}
        </div>
      )}
      {logRunId !== null && (
        <RunLogModal
          runId={logRunId}
          run={logRun}
          onClose={() => setLogRunId(null)}
          onCancelRun={() => cancel.ask(logRunId)}
          resumeBusy={resume.busy}
          onCopyResume={() => void resume.copy(logRunId)}
        />
      )}
      <RunConfirm {...cancel.confirm} />
    </div>
  );
}

interface RunRowProps {
  run: Run;
  tasks: readonly Task[];
  now: number;
  onOpen: () => void;
  onCancel: () => void;
}

function RunRow({ run, tasks, now, onOpen, onCancel }: RunRowProps) {
  const title = tasks.find((t) => t.id === run.task_id)?.title ?? `Task #${run.task_id}`;
  const active = isActiveRunStatus(run.status);
  return (
    <div className="runs-table__row" role="row" onClick={onOpen}>
      <span role="cell" className="runs-table__id">
        {run.id}
      </span>
      <span role="cell" className="runs-table__task" title={title}>
        {title}
      </span>
      <span role="cell" className={`runs-table__status runs-table__status--${runStatusColour(run.status)}`}>
        {run.status}
      </span>
      <span role="cell" className="runs-table__started" title={formatTimestamp(run.started_at)}>
        {formatClockTime(run.started_at)}
      </span>
      <span role="cell" className="runs-table__num runs-table__cost">
        {formatCost(run.cost_usd)}
      </span>
      <span role="cell" className="runs-table__num runs-table__turns">
        {run.num_turns}
      </span>
      <span role="cell" className="runs-table__num runs-table__dur">
        {runDuration(run, now)}
      </span>
      <span role="cell" className="runs-table__actions">
        {active && (
          <button
            type="button"
            className="runs-table__cancel"
            title={`Cancel run #${run.id}`}
            onClick={(ev) => {
              ev.stopPropagation();
              onCancel();
            }}
          >
            ✕
          </button>
        )}
      </span>
    </div>
  );
}
