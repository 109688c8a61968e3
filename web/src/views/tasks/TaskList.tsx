import { memo, useEffect } from 'react';
import type { Task, TaskFilter } from '../../api/types';
import { TaskStore, useTaskStore } from '../../stores';
import { Badge, Button } from '../../ui';
import { FILTERS, filterInfo } from './shownRows';
import { useShownTasks } from './useShownTasks';

export interface TaskListProps {
  // Each increase asks for the new-task form (which arrives with the task form).
  addRequested: number;
  focusIndex: number;
}

function label(task: Task): string {
  return task.display_id || `QL${task.id}`;
}

// Selecting the task already open selects none.
function toggleSelect(task: Task): void {
  const { selectedTask, selectTask } = TaskStore.getState();
  selectTask(selectedTask?.id === task.id ? null : task);
}

// Memoised by task identity: the stores keep unchanged records identical across lists,
// so an event touching one task re-renders one row.
const TaskRowPlain = memo(function TaskRowPlain({
  task,
  focused,
  onSelect,
}: {
  task: Task;
  focused: boolean;
  onSelect: (task: Task) => void;
}) {
  return (
    <div
      className={`task-row${focused ? ' task-row--focused' : ''}`}
      data-task-id={task.id}
      onClick={() => onSelect(task)}
    >
      <span className="task-row__label">{label(task)}</span>
      <span className="task-row__title">{task.title}</span>
      <Badge variant={task.status}>{task.status}</Badge>
    </div>
  );
});

function FilterBar({ filter }: { filter: TaskFilter }) {
  const setFilter = useTaskStore((s) => s.setFilter);
  return (
    <div className="task-filters" data-tour="add-task">
      {/* The new-task form arrives with the task form; until then this opens nothing. */}
      <Button variant="accent" size="sm" type="button">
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

// Stands in for the task page until it exists: enough to see which task is open and leave.
function SelectedTaskHeader({ task }: { task: Task }) {
  const selectTask = useTaskStore((s) => s.selectTask);
  return (
    <div className="task-page-head">
      <Button variant="ghost" size="sm" type="button" onClick={() => selectTask(null)}>
        ← BACK
      </Button>
      <span className="task-row__label">{label(task)}</span>
      <span className="task-page-head__title">{task.title}</span>
      <Badge variant={task.status}>{task.status}</Badge>
    </div>
  );
}

export function TaskList(props: TaskListProps) {
  const { focusIndex } = props;
  const selectedTask = useTaskStore((s) => s.selectedTask);
  const filter = useTaskStore((s) => s.filter);
  const rows = useShownTasks();

  useEffect(() => {
    void TaskStore.getState().fetchTasks();
  }, []);

  if (selectedTask) return <SelectedTaskHeader task={selectedTask} />;

  return (
    <div className="task-list">
      <FilterBar filter={filter} />
      <div className="task-list__rows" data-tour="task-list">
        {rows.length === 0 ? (
          <div className="task-list__empty">{filterInfo(filter).empty}</div>
        ) : (
          rows.map((task, i) => (
            <TaskRowPlain key={task.id} task={task} focused={i === focusIndex} onSelect={toggleSelect} />
          ))
        )}
      </div>
    </div>
  );
}
