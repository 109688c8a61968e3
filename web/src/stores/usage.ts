// The latest utilisation reading and the scheduler's status record.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { api, type UsageAnswer } from '../api/client';
import type { StatusInfo } from '../api/types';

export interface UsageState {
  // {} while the daemon has no reading stored; null before the first answer.
  usage: UsageAnswer | null;
  status: StatusInfo | null;

  fetchUsage: () => Promise<void>;
  fetchStatus: () => Promise<void>;
  applyUsage: (snapshot: UsageAnswer) => void;
  applyStatus: (status: StatusInfo) => void;
  clear: () => void;
}

// Bumped by clear: an answer asked for before an account switch belongs to
// the old account and must not refill the bars.
let generation = 0;

export function resetUsageInternals(): void {
  generation += 1;
}

export const UsageStore = createStore<UsageState>()((set) => ({
  usage: null,
  status: null,

  fetchUsage: async () => {
    const asked = generation;
    try {
      const usage = await api().getUsage();
      if (asked === generation) set({ usage });
    } catch {
      // Background read: the next event or fetch brings it.
    }
  },

  fetchStatus: async () => {
    const asked = generation;
    try {
      const status = await api().getStatus();
      if (asked === generation) set({ status });
    } catch {
      // As above.
    }
  },

  applyUsage: (usage) => set({ usage }),
  applyStatus: (status) => set({ status }),

  clear: () => {
    generation += 1;
    set({ usage: null, status: null });
  },
}));

export function useUsageStore<T>(selector: (state: UsageState) => T): T {
  return useStore(UsageStore, selector);
}
