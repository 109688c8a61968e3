// Pending human requests.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { api } from '../api/client';
import type { HumanRequest } from '../api/types';
import { shareList } from './share';

export interface RequestState {
  pending: HumanRequest[];
  loading: boolean;
  // Increased on every fetch, apply and clear, so views see a refresh even
  // when the list did not change.
  revision: number;

  fetchRequests: () => Promise<void>;
  applyRequests: (list: HumanRequest[]) => void;
  clear: () => void;
}

export const RequestStore = createStore<RequestState>()((set) => ({
  pending: [],
  loading: false,
  revision: 0,

  fetchRequests: async () => {
    set({ loading: true });
    try {
      const list = await api().listRequests('pending');
      set((s) => ({ pending: shareList(s.pending, list), loading: false, revision: s.revision + 1 }));
    } catch {
      set({ loading: false });
    }
  },

  applyRequests: (list) =>
    set((s) => ({ pending: shareList(s.pending, list), loading: false, revision: s.revision + 1 })),

  clear: () => set((s) => ({ pending: [], revision: s.revision + 1 })),
}));

export function useRequestStore<T>(selector: (state: RequestState) => T): T {
  return useStore(RequestStore, selector);
}
