import type { Task } from '../../api/types';
import { TaskStore, useTaskStore } from '../../stores';
import { shownTasks } from './shownRows';

// The rows the list shows now; the same array the frame's keys walk.
export function useShownTasks(): Task[] {
  const tasks = useTaskStore((s) => s.tasks);
  const filter = useTaskStore((s) => s.filter);
  return shownTasks(tasks, filter);
}

export function currentShownTasks(): Task[] {
  const { tasks, filter } = TaskStore.getState();
  return shownTasks(tasks, filter);
}
