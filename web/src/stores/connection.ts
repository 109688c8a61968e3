// The one event-stream connection, reopened with back-off when it fails.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { api } from '../api/client';
import { handleEvent, resyncStores, streamEvents } from './events';

export type ConnectionStatus = 'disconnected' | 'live' | 'reconnecting';

export interface ConnectionState {
  connected: boolean;
  connectionStatus: ConnectionStatus;
  // Counts the openings that followed a failure: whatever changed meanwhile
  // sent no event, so views read their own data again when it grows.
  resyncs: number;

  connect: () => void;
  disconnect: () => void;
}

const firstDelayMs = 1000;
const maxDelayMs = 30000;

let source: EventSource | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let delayMs = firstDelayMs;
let failed = false;

function cancelTimer(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

function closeSource(): void {
  source?.close();
  source = null;
}

export function resetConnectionInternals(): void {
  cancelTimer();
  closeSource();
  delayMs = firstDelayMs;
  failed = false;
}

export const ConnectionStore = createStore<ConnectionState>()((set, get) => ({
  connected: false,
  connectionStatus: 'disconnected',
  resyncs: 0,

  connect: () => {
    closeSource();
    cancelTimer();
    const es = api().connectSSE();
    source = es;
    // Handlers of a connection that was replaced or closed do nothing.
    es.onopen = () => {
      if (source !== es) return;
      delayMs = firstDelayMs;
      if (!failed) {
        set({ connected: true, connectionStatus: 'live' });
        return;
      }
      failed = false;
      resyncStores();
      set((s) => ({ connected: true, connectionStatus: 'live', resyncs: s.resyncs + 1 }));
    };
    for (const name of streamEvents) {
      es.addEventListener(name, (ev) => {
        if (source === es) handleEvent(name, (ev as MessageEvent<string>).data);
      });
    }
    es.onerror = () => {
      if (source !== es) return;
      failed = true;
      set({ connectionStatus: 'reconnecting' });
      // Closed by us, so the browser does not retry on its own schedule.
      closeSource();
      cancelTimer();
      timer = setTimeout(() => {
        timer = null;
        delayMs = Math.min(delayMs * 2, maxDelayMs);
        get().connect();
      }, delayMs);
    };
  },

  disconnect: () => {
    cancelTimer();
    closeSource();
    failed = false;
    set({ connected: false, connectionStatus: 'disconnected' });
  },
}));

export function useConnectionStore<T>(selector: (state: ConnectionState) => T): T {
  return useStore(ConnectionStore, selector);
}

/** Grows each time the event stream opens again after a failure; a dependency of a view's own reads. */
export function useResyncs(): number {
  return useStore(ConnectionStore, (s) => s.resyncs);
}
