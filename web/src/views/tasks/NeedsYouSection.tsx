import { useMemo, useState } from 'react';
import type { HumanRequest, Task } from '../../api/types';
import { formatDuration, formatTimestamp, parseTime } from '../../lib/format';
import { listedTaskLabel, taskLabel } from '../../lib/labels';
import { nowTicker } from '../../lib/ticker';
import { TaskStore, useRequestStore, useTaskStore } from '../../stores';
import { RequestBody, requestHeadline, requestOrder } from './requests';

// automatic: the first request in order is expanded; open: the chosen one is; collapsed:
// none is. Open and collapsed remember the chosen request and give way to automatic once
// it is no longer pending.
export type Expansion = { mode: 'automatic' } | { mode: 'open'; id: number } | { mode: 'collapsed'; id: number };

const AUTOMATIC: Expansion = { mode: 'automatic' };

export function kindWord(kind: string): string {
  return kind === 'capture_approval' ? 'capture' : kind;
}

function expandedId(expansion: Expansion, ordered: readonly HumanRequest[]): number | null {
  if (expansion.mode === 'open') return expansion.id;
  if (expansion.mode === 'collapsed') return null;
  return ordered[0]?.id ?? null;
}

function effective(expansion: Expansion, ordered: readonly HumanRequest[]): Expansion {
  if (expansion.mode === 'automatic') return expansion;
  return ordered.some((r) => r.id === expansion.id) ? expansion : AUTOMATIC;
}

function openTask(taskId: number): void {
  const task = TaskStore.getState().tasks.find((t) => t.id === taskId);
  // A request whose task is gone selects nothing.
  if (task) TaskStore.getState().selectTask(task);
}

function RequestAge({ createdAt, now }: { createdAt: string; now: number }) {
  const created = parseTime(createdAt);
  if (created === null) return null;
  return (
    <span className="needs-you__age" title={`raised ${formatTimestamp(createdAt)}`}>
      {formatDuration(Math.max(0, now - created))}
    </span>
  );
}

function NeedsYouRow({
  request,
  label,
  expanded,
  now,
  onToggle,
}: {
  request: HumanRequest;
  label: string;
  expanded: boolean;
  now: number;
  onToggle: (id: number) => void;
}) {
  return (
    <div className={`needs-you__item${expanded ? ' needs-you__item--expanded' : ''}`} data-request-id={request.id}>
      <button type="button" className="needs-you__head" aria-expanded={expanded} onClick={() => onToggle(request.id)}>
        <span className="needs-you__toggle" aria-hidden="true">
          {expanded ? '▾' : '▸'}
        </span>
        <span className="needs-you__label">{label}</span>
        <span className="needs-you__kind">{kindWord(request.kind)}</span>
        <span className="needs-you__headline">{requestHeadline(request)}</span>
        {request.live && <span className="needs-you__live">LIVE</span>}
        <RequestAge createdAt={request.created_at} now={now} />
      </button>
      {expanded && (
        <div className="needs-you__body">
          <RequestBody request={request} />
          <button type="button" className="needs-you__open" onClick={() => openTask(request.task_id)}>
            Open task {label} →
          </button>
        </div>
      )}
    </div>
  );
}

function labelsOf(tasks: readonly Task[], requests: readonly HumanRequest[]): Map<number, string> {
  const labels = new Map<number, string>();
  for (const r of requests) if (!labels.has(r.task_id)) labels.set(r.task_id, listedTaskLabel(tasks, r.task_id));
  return labels;
}

export function NeedsYouSection() {
  const pending = useRequestStore((s) => s.pending);
  const tasks = useTaskStore((s) => s.tasks);
  const [expansion, setExpansion] = useState<Expansion>(AUTOMATIC);
  const now = nowTicker(30_000);

  const ordered = useMemo(() => requestOrder(pending), [pending]);
  const labels = useMemo(() => labelsOf(tasks, ordered), [tasks, ordered]);
  if (ordered.length === 0) return null;

  const mode = effective(expansion, ordered);
  const expanded = expandedId(mode, ordered);
  const toggle = (id: number) =>
    setExpansion(id === expanded ? { mode: 'collapsed', id } : { mode: 'open', id });

  return (
    <section className="needs-you" aria-label="Needs You">
      <h2 className="task-section__heading">Needs You ({ordered.length})</h2>
      {ordered.map((r) => (
        <NeedsYouRow
          key={r.id}
          request={r}
          label={labels.get(r.task_id) ?? taskLabel({ id: r.task_id })}
          expanded={r.id === expanded}
          now={now}
          onToggle={toggle}
        />
      ))}
    </section>
  );
}
