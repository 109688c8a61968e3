import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';

export type ToastKind = 'success' | 'error' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  title: string;
  message?: string;
  /** How many identical toasts were merged into this one (at least 1). */
  count: number;
}

export interface ToastState {
  /** Oldest first. */
  toasts: Toast[];
  push: (kind: ToastKind, title: string, message?: string) => number;
  dismiss: (id: number) => void;
  clear: () => void;
}

/** How long each kind stays; 0 means until dismissed. */
export const TOAST_DURATIONS: Record<ToastKind, number> = { success: 3000, info: 5000, error: 0 };

const MAX_TOASTS = 4;

// Timers live beside the store, one per toast id.
const timers = new Map<number, ReturnType<typeof setTimeout>>();
let nextId = 1;

function cancelTimer(id: number): void {
  const timer = timers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(id);
}

function startTimer(id: number, kind: ToastKind): void {
  cancelTimer(id);
  const ms = TOAST_DURATIONS[kind];
  if (ms > 0) timers.set(id, setTimeout(() => ToastStore.getState().dismiss(id), ms));
}

export const ToastStore = createStore<ToastState>()((set, get) => ({
  toasts: [],

  push: (kind, title, message) => {
    const text = message === '' ? undefined : message;
    const same = get().toasts.find((t) => t.kind === kind && t.title === title && t.message === text);
    if (same) {
      set({ toasts: get().toasts.map((t) => (t === same ? { ...t, count: t.count + 1 } : t)) });
      startTimer(same.id, kind);
      return same.id;
    }
    const toast: Toast = { id: nextId++, kind, title, count: 1 };
    if (text !== undefined) toast.message = text;
    const toasts = [...get().toasts, toast];
    while (toasts.length > MAX_TOASTS) cancelTimer(toasts.shift()!.id);
    set({ toasts });
    startTimer(toast.id, kind);
    return toast.id;
  },

  dismiss: (id) => {
    cancelTimer(id);
    if (get().toasts.some((t) => t.id === id)) set({ toasts: get().toasts.filter((t) => t.id !== id) });
  },

  clear: () => {
    for (const id of [...timers.keys()]) cancelTimer(id);
    set({ toasts: [] });
  },
}));

export function useToastStore<T>(selector: (state: ToastState) => T): T {
  return useStore(ToastStore, selector);
}

export function showSuccess(title: string, message?: string): number {
  return ToastStore.getState().push('success', title, message);
}

export function showError(title: string, message?: string): number {
  return ToastStore.getState().push('error', title, message);
}

export function showInfo(title: string, message?: string): number {
  return ToastStore.getState().push('info', title, message);
}
