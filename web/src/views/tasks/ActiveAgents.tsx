import type { RunSummary } from '../../api/types';
import { formatClockTime, formatDuration, formatTimestamp, parseTime } from '../../lib/format';
import { nowTicker } from '../../lib/ticker';
import { TaskStore, useUsageStore } from '../../stores';

function openRun(run: RunSummary): void {
  const task = TaskStore.getState().tasks.find((t) => t.id === run.task_id);
  // A run of a task deleted meanwhile selects nothing.
  if (task) TaskStore.getState().selectTask(task, run.run_id);
}

function AgentChip({ run, now }: { run: RunSummary; now: number }) {
  const started = parseTime(run.started_at);
  return (
    <button
      type="button"
      className="agent-chip"
      title={`started ${formatTimestamp(run.started_at)}`}
      onClick={() => openRun(run)}
    >
      <span className="agent-chip__dot" aria-hidden="true" />
      <span className="agent-chip__label">QL{run.task_id}</span>
      <span className="agent-chip__title">{run.title}</span>
      <span className="agent-chip__time">
        <span className="agent-chip__elapsed">{started === null ? '' : formatDuration(Math.max(0, now - started))}</span>
        {' @ '}
        {formatClockTime(run.started_at, now)}
      </span>
    </button>
  );
}

// Its own component: the chips' clock ticks every second without touching the rows.
export function ActiveAgents() {
  const runs = useUsageStore((s) => s.status?.running_runs);
  const now = nowTicker(1000);
  if (!runs || runs.length === 0) return null;
  return (
    <section className="active-agents" aria-label="Active Agents">
      <h2 className="task-section__heading">Active Agents ({runs.length})</h2>
      <div className="active-agents__chips">
        {runs.map((run) => (
          <AgentChip key={run.run_id} run={run} now={now} />
        ))}
      </div>
    </section>
  );
}
