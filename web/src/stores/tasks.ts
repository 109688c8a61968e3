// The task list, the open task page and the status changes in flight.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { api, errorMessage } from '../api/client';
import type { Task, TaskFields, TaskFilter, TaskStats } from '../api/types';
import { listedTaskLabel } from '../lib/labels';
import { showError, showSuccess } from '../ui/toasts';
import { shareList, shareMap } from './share';

export interface TaskState {
  tasks: Task[];
  selectedTask: Task | null;
  pendingLogRunId: number | null;
  filter: TaskFilter;
  loading: boolean;
  stats: Record<string, TaskStats>;
  _pendingStatuses: Record<number, string>;
  launching: Record<number, true>;

  setFilter: (filter: TaskFilter) => void;
  selectTask: (task: Task | null, runId?: number) => void;
  clearPendingLogRunId: () => void;
  fetchTasks: () => Promise<void>;
  createTask: (fields: TaskFields) => Promise<Task>;
  updateTask: (id: number, fields: TaskFields) => Promise<Task>;
  deleteTask: (id: number) => Promise<void>;
  reorderTasks: (ids: number[]) => Promise<void>;
  pauseTask: (id: number) => Promise<void>;
  resumeTask: (id: number) => Promise<void>;
  completeTask: (id: number) => Promise<void>;
  dismissTask: (id: number) => Promise<void>;
  changeStatus: (id: number, status: string) => Promise<void>;
  runNow: (id: number) => Promise<void>;
  applyTasks: (list: Task[]) => void;
}

export function overlayPendingStatuses(list: Task[], pending: Record<number, string>): Task[] {
  if (Object.keys(pending).length === 0) return list;
  return list.map((t) => (Object.hasOwn(pending, t.id) ? { ...t, status: pending[t.id] } : t));
}

function without<V>(map: Record<number, V>, id: number): Record<number, V> {
  if (!Object.hasOwn(map, id)) return map;
  const rest = { ...map };
  delete rest[id];
  return rest;
}

// Every list request and every applied list takes the next number; an answer
// whose request began before the newest applied list is stale and dropped,
// so a slow fetch can't revert a confirmed change.
let listSeq = 0;
let appliedSeq = 0;
// Events carry the list but never the statistics: a fetch whose list came
// too late still brings them, unless a newer fetch's already came.
let appliedStatsSeq = 0;
let fetchesInFlight = 0;
// Fetches begun before a reset neither apply nor count as in flight after it.
let epoch = 0;
// The newest optimistic change per task, so an older change finishing does
// not lift the overlay of a newer one still in flight.
let changeSeq = 0;
const latestChange = new Map<number, number>();

// A list read begun ahead of its fetch: the entry script starts one before the
// frame hydrates, and the first fetch takes it. It serves only the fetch that
// takes the very next list number, so no list asked for or applied after it
// began can be overwritten by its older answer.
type ListAnswer = [Task[], Record<string, TaskStats>];
let early: { seq: number; answer: Promise<ListAnswer> } | null = null;

function readList(): Promise<ListAnswer> {
  return Promise.all([api().listTasks(), api().getTaskStats()]);
}

export function readTasksEarly(): void {
  if (early !== null) return;
  const answer = readList();
  // One that nobody takes fails unseen, like any background read.
  answer.catch(() => {});
  early = { seq: listSeq, answer };
}

function takeEarly(seq: number): Promise<ListAnswer> | null {
  const taken = early !== null && early.seq + 1 === seq ? early.answer : null;
  early = null;
  return taken;
}

export function resetTaskInternals(): void {
  appliedSeq = listSeq;
  appliedStatsSeq = listSeq;
  fetchesInFlight = 0;
  epoch += 1;
  latestChange.clear();
  early = null;
}

function withList(state: TaskState, list: Task[]): Pick<TaskState, 'tasks' | 'selectedTask'> {
  const tasks = shareList(state.tasks, overlayPendingStatuses(list, state._pendingStatuses));
  const open = state.selectedTask;
  const selectedTask = open ? (tasks.find((t) => t.id === open.id) ?? null) : null;
  return { tasks, selectedTask };
}

export const TaskStore = createStore<TaskState>()((set, get) => {
  const fetchTasks = async (): Promise<void> => {
    const seq = ++listSeq;
    const began = epoch;
    fetchesInFlight += 1;
    set({ loading: true });
    let answer: ListAnswer | null = null;
    try {
      answer = await (takeEarly(seq) ?? readList());
    } catch {
      // A failed background read changes nothing; the next event repairs it.
    }
    if (began !== epoch) return;
    fetchesInFlight -= 1;
    const loading = fetchesInFlight > 0;
    if (answer && seq > appliedSeq) {
      appliedSeq = seq;
      appliedStatsSeq = seq;
      const [list, stats] = answer;
      set((s) => ({ ...withList(s, list), stats: shareMap(s.stats, stats), loading }));
    } else if (answer && seq > appliedStatsSeq) {
      appliedStatsSeq = seq;
      const stats = answer[1];
      set((s) => ({ stats: shareMap(s.stats, stats), loading }));
    } else {
      set({ loading });
    }
  };

  const optimistic = async (id: number, status: string): Promise<void> => {
    const token = ++changeSeq;
    latestChange.set(id, token);
    set((s) => {
      const tasks = s.tasks.map((t) => (t.id === id ? { ...t, status } : t));
      const selectedTask =
        s.selectedTask?.id === id ? (tasks.find((t) => t.id === id) ?? { ...s.selectedTask, status }) : s.selectedTask;
      return { tasks, selectedTask, _pendingStatuses: { ...s._pendingStatuses, [id]: status } };
    });
    let failure: { err: unknown } | null = null;
    try {
      await api().changeTaskStatus(id, status);
    } catch (err) {
      failure = { err };
    }
    if (latestChange.get(id) === token) {
      latestChange.delete(id);
      set((s) => ({ _pendingStatuses: without(s._pendingStatuses, id) }));
    }
    await fetchTasks();
    if (failure) throw failure.err;
  };

  const sendStatus = async (id: number, status: string): Promise<void> => {
    await api().changeTaskStatus(id, status);
    await fetchTasks();
  };

  return {
    tasks: [],
    selectedTask: null,
    pendingLogRunId: null,
    filter: 'active',
    loading: false,
    stats: {},
    _pendingStatuses: {},
    launching: {},

    setFilter: (filter) => set({ filter }),
    selectTask: (task, runId) => set({ selectedTask: task, pendingLogRunId: runId ?? null }),
    clearPendingLogRunId: () => set({ pendingLogRunId: null }),

    fetchTasks,

    createTask: async (fields) => {
      const task = await api().createTask(fields);
      await fetchTasks();
      return task;
    },

    updateTask: async (id, fields) => {
      const task = await api().updateTask(id, fields);
      await fetchTasks();
      return task;
    },

    deleteTask: async (id) => {
      const label = listedTaskLabel(get().tasks, id);
      try {
        await api().deleteTask(id);
      } catch (err) {
        showError(`Couldn't delete ${label}`, errorMessage(err));
        return;
      }
      if (get().selectedTask?.id === id) set({ selectedTask: null });
      await fetchTasks();
    },

    reorderTasks: async (ids) => {
      await api().reorderTasks(ids);
      await fetchTasks();
    },

    pauseTask: (id) => sendStatus(id, 'paused'),
    resumeTask: (id) => sendStatus(id, 'resumable'),
    completeTask: (id) => optimistic(id, 'done'),
    dismissTask: (id) => optimistic(id, 'dismissed'),
    changeStatus: (id, status) => optimistic(id, status),

    runNow: async (id) => {
      if (get().launching[id]) return;
      const label = listedTaskLabel(get().tasks, id);
      set((s) => ({ launching: { ...s.launching, [id]: true } }));
      try {
        await api().runTaskNow(id);
        showSuccess(`${label} launched`);
      } catch (err) {
        showError(`Couldn't run ${label}`, errorMessage(err));
      }
      set((s) => ({ launching: without(s.launching, id) }));
      await fetchTasks();
    },

    applyTasks: (list) => {
      appliedSeq = ++listSeq;
      set((s) => withList(s, list));
    },
  };
});

export function useTaskStore<T>(selector: (state: TaskState) => T): T {
  return useStore(TaskStore, selector);
}

// The one way views change a task's status on the user's behalf: a refusal
// ends in an error toast, never in the caller.
export async function changeStatusWithToast(id: number, status: string): Promise<void> {
  const label = listedTaskLabel(TaskStore.getState().tasks, id);
  try {
    await TaskStore.getState().changeStatus(id, status);
  } catch (err) {
    showError(`Couldn't change status of ${label}`, errorMessage(err));
  }
}
