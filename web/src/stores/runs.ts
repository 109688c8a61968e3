// Runs of one task (the task page) or of all tasks (the RUNS tab), the open
// run's log, and the longer lists of all tasks' runs the USAGE tab draws from.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { api, errorMessage } from '../api/client';
import type { Run, RunLogEvent } from '../api/types';
import { isActiveRunStatus } from '../lib/labels';
import { showError, showInfo } from '../ui/toasts';
import { shareList } from './share';

/** A list of the newest runs of all tasks, and which ask brought it. */
export interface RecentRuns {
  asked: number;
  runs: Run[];
}

export interface RunState {
  runs: Run[];
  activeTaskId: number | undefined;
  activeRunLog: string;
  activeRunEvents: RunLogEvent[];
  loading: boolean;
  /** By limit, the last answer no later ask overtook; events leave these lists alone. */
  recent: Partial<Record<number, RecentRuns>>;

  fetchRuns: (taskId?: number) => Promise<void>;
  refreshRuns: () => Promise<void>;
  cancelRun: (runId: number) => Promise<void>;
  cancelActiveRunForTask: (taskId: number) => Promise<void>;
  fetchLog: (runId: number) => Promise<void>;
  fetchEvents: (runId: number) => Promise<void>;
  clearActiveLog: () => void;
  applyRuns: (list: Run[]) => void;
  /**
   * Asks for the newest `limit` runs of all tasks and gives the ask's number,
   * which `recent[limit].asked` carries once its answer is in. A failure
   * leaves the list as it was; an answer overtaken by a later ask is dropped.
   */
  fetchRecentRuns: (limit: number) => number;
}

const pageSize = 50;

// As for tasks: an answer whose request began before the newest applied list
// is dropped, and so is one for a task the store no longer shows.
let listSeq = 0;
let appliedSeq = 0;
let newestFetch = 0;
// Bumped by every log (or events) fetch and by clearActiveLog, so a late
// answer can't fill a log dialog that moved on or closed.
let logSeq = 0;
let eventsSeq = 0;
// The newest ask of each recent list; the numbers go on across resets.
let recentSeq = 0;
const newestRecent = new Map<number, number>();

// Answers to requests begun before a reset are dropped after it.
export function resetRunInternals(): void {
  appliedSeq = listSeq;
  newestFetch = 0;
  logSeq += 1;
  eventsSeq += 1;
  newestRecent.clear();
}

export const RunStore = createStore<RunState>()((set, get) => {
  const load = async (taskId: number | undefined, seq: number): Promise<void> => {
    let runs: Run[];
    try {
      runs = await api().listRuns({ limit: pageSize, taskId });
    } catch {
      return;
    }
    if (seq <= appliedSeq || get().activeTaskId !== taskId) return;
    appliedSeq = seq;
    set((s) => ({ runs: shareList(s.runs, runs) }));
  };

  return {
    runs: [],
    activeTaskId: undefined,
    activeRunLog: '',
    activeRunEvents: [],
    loading: false,
    recent: {},

    fetchRuns: async (taskId) => {
      const seq = ++listSeq;
      newestFetch = seq;
      set({ loading: true, activeTaskId: taskId });
      await load(taskId, seq);
      if (newestFetch === seq) set({ loading: false });
    },

    // The shown list again, without the spinner: for updates while a task
    // page shows its runs, where the event's newest-50 slice of all tasks may
    // miss some of that task's runs.
    refreshRuns: () => load(get().activeTaskId, ++listSeq),

    cancelRun: async (runId) => {
      try {
        await api().cancelRun(runId);
      } catch (err) {
        showError(`Couldn't cancel run #${runId}`, errorMessage(err));
      }
    },

    cancelActiveRunForTask: async (taskId) => {
      try {
        const runs = await api().listRuns({ limit: 10, taskId });
        const active = runs.find((r) => isActiveRunStatus(r.status));
        if (!active) {
          showInfo('No active run', "This task doesn't have a running agent to cancel.");
          return;
        }
        await api().cancelRun(active.id);
      } catch (err) {
        showError("Couldn't cancel run", errorMessage(err));
      }
    },

    fetchLog: async (runId) => {
      const seq = ++logSeq;
      const text = await api().getRunLog(runId);
      if (seq === logSeq) set({ activeRunLog: text });
    },

    fetchEvents: async (runId) => {
      const seq = ++eventsSeq;
      const events = await api().getRunEvents(runId);
      if (seq === eventsSeq) set({ activeRunEvents: events });
    },

    clearActiveLog: () => {
      logSeq += 1;
      eventsSeq += 1;
      set({ activeRunLog: '', activeRunEvents: [] });
    },

    applyRuns: (list) => {
      appliedSeq = ++listSeq;
      const taskId = get().activeTaskId;
      const runs = taskId === undefined ? list : list.filter((r) => r.task_id === taskId);
      set((s) => ({ runs: shareList(s.runs, runs) }));
    },

    fetchRecentRuns: (limit) => {
      const asked = ++recentSeq;
      newestRecent.set(limit, asked);
      api()
        .listRuns({ limit })
        .then(
          (runs) => {
            if (newestRecent.get(limit) !== asked) return;
            set((s) => ({ recent: { ...s.recent, [limit]: { asked, runs } } }));
          },
          () => {
            // The panels draw from no runs, as before the answer.
          },
        );
      return asked;
    },
  };
});

export function useRunStore<T>(selector: (state: RunState) => T): T {
  return useStore(RunStore, selector);
}
