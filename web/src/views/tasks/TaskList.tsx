import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import type { ForecastEntry, Run, Task, TaskFilter } from '../../api/types';
import { taskLabel } from '../../lib/labels';
import { TaskStore, useTaskStore, useUsageStore } from '../../stores';
import { Button } from '../../ui';
import { ViewSlot, lazyView } from '../../ui/ViewSlot';
import { ActiveAgents } from './ActiveAgents';
import { NeedsYouSection } from './NeedsYouSection';
import { ReviewSection } from './ReviewCard';
import { TaskRow } from './row';
import { FILTERS, filterInfo } from './shownRows';
import { useRowWindow } from './rowWindow';
import { useRowDrag } from './useRowDrag';
import { useShownTasks } from './useShownTasks';

// The task page, the form and the log dialog load as chunks of their own on first use.
const TaskDetail = lazyView(() => import('./detail').then((m) => ({ default: m.TaskDetail })));
const TaskForm = lazyView(() => import('./form').then((m) => ({ default: m.TaskForm })));
const RunLogDialog = lazyView(() => import('../runs/RunLogDialog').then((m) => ({ default: m.RunLogDialog })));

export interface TaskListProps {
  /** Each increase opens the form for a new task. */
  addRequested: number;
  focusIndex: number;
}

// The counter's last value seen, kept across remounts: the list unmounts with its tab, and
// coming back must not reopen the form for an old request. A smaller value means a new
// frame started counting again.
let lastAddSeen = 0;

// The row's on-select: the task already open, or one no longer listed, selects none.
function toggleSelect(id: number): void {
  const { tasks, selectedTask, selectTask } = TaskStore.getState();
  if (selectedTask?.id === id) {
    selectTask(null);
    return;
  }
  selectTask(tasks.find((t) => t.id === id) ?? null);
}

function renderRunLog(run: Run, onClose: () => void): ReactNode {
  return (
    <ViewSlot dialog={{ open: true, title: 'Run Log', onClose }}>
      <RunLogDialog run={run} onClose={onClose} />
    </ViewSlot>
  );
}

// The last forecast entry per task.
function forecastByTask(forecast: readonly ForecastEntry[] | null | undefined): Map<number, ForecastEntry> {
  const map = new Map<number, ForecastEntry>();
  for (const entry of forecast ?? []) map.set(entry.task_id, entry);
  return map;
}

function FilterBar({ filter, onAdd }: { filter: TaskFilter; onAdd: () => void }) {
  const setFilter = useTaskStore((s) => s.setFilter);
  return (
    <div className="task-filters" data-tour="add-task">
      <Button variant="accent" size="sm" type="button" onClick={onAdd}>
        + Add
      </Button>
      {FILTERS.map((f) => (
        <button
          key={f.key}
          type="button"
          className={`task-filters__filter${f.key === filter ? ' task-filters__filter--current' : ''}`}
          aria-pressed={f.key === filter}
          onClick={() => setFilter(f.key)}
        >
          {f.label}
        </button>
      ))}
    </div>
  );
}

function Rows({ focusIndex, onEdit }: { focusIndex: number; onEdit: (id: number) => void }) {
  const filter = useTaskStore((s) => s.filter);
  const forecast = useUsageStore((s) => s.status?.forecast);
  const shown = useShownTasks();
  const drag = useRowDrag(shown, filter);
  const forecasts = useMemo(() => forecastByTask(forecast), [forecast]);
  // The outline follows the row the frame's keys point at, by id, even while a local
  // order is drawn.
  const focusedId = focusIndex >= 0 ? (shown[focusIndex]?.id ?? null) : null;
  // The outlined row and the one dragged are drawn even when scrolled away: the
  // outline scrolls its row into view, and the drag ends on its row.
  const view = useRowWindow(drag.rows, [focusedId, drag.heldId]);

  return (
    <div
      className="task-list__rows"
      data-tour="task-list"
      ref={view.ref}
      onDragOver={drag.onDragOver}
      onDrop={drag.onDrop}
      onFocus={view.onFocus}
      onBlur={view.onBlur}
    >
      {drag.rows.length === 0 ? (
        <div className="task-list__empty">{filterInfo(filter).empty}</div>
      ) : (
        view.pieces.map((piece) => {
          if (piece.kind === 'gap')
            return <div key={piece.key} className="task-list__gap" aria-hidden="true" style={{ height: piece.height }} />;
          const task = piece.task;
          return (
          <TaskRow
            key={task.id}
            task={task}
            forecast={forecasts.get(task.id) ?? null}
            selected={false}
            onSelect={toggleSelect}
            onEdit={onEdit}
            renderRunLog={renderRunLog}
            focused={task.id === focusedId}
            drag={drag.handle}
            dragging={task.id === drag.draggedId}
          />
          );
        })
      )}
    </div>
  );
}

interface FormState {
  open: boolean;
  task: Task | null;
}

export function TaskList({ addRequested, focusIndex }: TaskListProps) {
  const selectedTask = useTaskStore((s) => s.selectedTask);
  const filter = useTaskStore((s) => s.filter);
  const [form, setForm] = useState<FormState>({ open: false, task: null });

  useEffect(() => {
    void TaskStore.getState().fetchTasks();
  }, []);

  useEffect(() => {
    if (addRequested > lastAddSeen) setForm({ open: true, task: null });
    lastAddSeen = addRequested;
  }, [addRequested]);

  const openNew = useCallback(() => setForm({ open: true, task: null }), []);
  const openEdit = useCallback((id: number) => {
    const task = TaskStore.getState().tasks.find((t) => t.id === id);
    if (task) setForm({ open: true, task });
  }, []);
  const closeForm = useCallback(() => setForm({ open: false, task: null }), []);
  const back = useCallback(() => TaskStore.getState().selectTask(null), []);

  // Mounted from the first opening on (its chunk loads on first use); after that it gets
  // open and closed like any dialog, so work it finishes after closing still lands.
  const [formUsed, setFormUsed] = useState(false);
  if (form.open && !formUsed) setFormUsed(true);
  const formView = (form.open || formUsed) && (
    <ViewSlot dialog={{ open: form.open, title: form.task ? `Edit ${taskLabel(form.task)}` : 'Add Task', onClose: closeForm }}>
      <TaskForm open={form.open} onClose={closeForm} task={form.task} />
    </ViewSlot>
  );

  if (selectedTask) {
    return (
      <>
        <ViewSlot>
          <TaskDetail task={selectedTask} onBack={back} onEdit={openEdit} />
        </ViewSlot>
        {formView}
      </>
    );
  }

  return (
    <div className="task-list">
      <NeedsYouSection />
      <ReviewSection />
      <ActiveAgents />
      <FilterBar filter={filter} onAdd={openNew} />
      <Rows focusIndex={focusIndex} onEdit={openEdit} />
      {formView}
    </div>
  );
}
