import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import type { Tab } from '../frame/tabs';
import { LAST_STEP } from './steps';

export interface TourState {
  open: boolean;
  step: number;
  returnTab: Tab | null;
  autoStartChecked: boolean;
  start: (returnTab?: Tab) => void;
  autoStart: (completed: boolean, currentTab: Tab) => void;
  next: () => void;
  back: () => void;
  goTo: (step: number) => void;
  close: () => void;
}

export const TourStore = createStore<TourState>()((set, get) => ({
  open: false,
  step: 0,
  returnTab: null,
  autoStartChecked: false,
  start: (returnTab) => set({ open: true, step: 0, returnTab: returnTab ?? null, autoStartChecked: true }),
  // Decides once per page load, on the first configuration that arrives; a replay that
  // started first has already marked it.
  autoStart: (completed, currentTab) => {
    if (get().autoStartChecked) return;
    if (completed) set({ autoStartChecked: true });
    else set({ autoStartChecked: true, open: true, step: 0, returnTab: currentTab });
  },
  next: () => {
    const { step } = get();
    if (step >= LAST_STEP) set({ open: false });
    else set({ step: step + 1 });
  },
  back: () => set({ step: Math.max(0, get().step - 1) }),
  goTo: (n) => set({ step: Math.min(LAST_STEP, Math.max(0, Math.trunc(n))) }),
  close: () => set({ open: false }),
}));

export function useTourStore<T>(selector: (state: TourState) => T): T {
  return useStore(TourStore, selector);
}
