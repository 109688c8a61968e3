// A recorder for tests, in place of useVoiceRecorder: start/stop/reset are
// spies that move its state the way the microphone recorder does.
import { useMemo, useSyncExternalStore } from 'react';
import { vi } from 'vitest';
import type { VoiceRecorder, VoiceRecorderSnapshot } from '../../../voice/voiceRecorder';

export function createFakeRecorder() {
  let snapshot: VoiceRecorderSnapshot = {
    state: 'idle',
    audioBlob: null,
    duration: 0,
    devices: [],
    selectedDeviceId: '',
  };
  const listeners = new Set<() => void>();
  const set = (patch: Partial<VoiceRecorderSnapshot>) => {
    snapshot = { ...snapshot, ...patch };
    for (const l of listeners) l();
  };
  const subscribe = (l: () => void) => {
    listeners.add(l);
    return () => listeners.delete(l);
  };
  const audio = new Blob(['voice'], { type: 'audio/webm' });
  const actions = {
    start: vi.fn(async (_deviceId?: string | null) => set({ state: 'recording' })),
    // The real recorder hands over the audio a moment after stop().
    stop: vi.fn(() => queueMicrotask(() => set({ state: 'stopped', audioBlob: audio }))),
    reset: vi.fn(() => set({ state: 'idle', audioBlob: null, duration: 0 })),
    refreshDevices: vi.fn(async () => {}),
    setSelectedDeviceId: vi.fn((_id: string) => {}),
  };
  function useRecorder(): VoiceRecorder {
    const s = useSyncExternalStore(subscribe, () => snapshot);
    return useMemo(() => ({ ...s, ...actions }), [s]);
  }
  return { ...actions, audio, set, useRecorder, state: () => snapshot.state };
}

export type FakeRecorder = ReturnType<typeof createFakeRecorder>;
