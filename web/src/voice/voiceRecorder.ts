import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';

export interface VoiceDevice {
  deviceId: string;
  label: string;
}

export interface VoiceRecorderSnapshot {
  state: 'idle' | 'recording' | 'stopped';
  /** The finished recording, set when a recording stops. */
  audioBlob: Blob | null;
  /** Whole seconds since the recording started. */
  duration: number;
  devices: VoiceDevice[];
  /** Empty means the system default. */
  selectedDeviceId: string;
}

export interface VoiceRecorderActions {
  start(deviceId?: string | null): Promise<void>;
  /** The recording arrives later through audioBlob. */
  stop(): void;
  reset(): void;
  refreshDevices(): Promise<void>;
  setSelectedDeviceId(id: string): void;
}

export interface VoiceRecorder extends VoiceRecorderSnapshot, VoiceRecorderActions {}

// The parts of the browser the recorder uses; tests hand in fakes (jsdom has neither).
export interface RecorderMediaDevices {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  enumerateDevices(): Promise<MediaDeviceInfo[]>;
}

export interface RecorderMediaRecorder {
  readonly state: 'inactive' | 'recording' | 'paused';
  ondataavailable: ((ev: BlobEvent) => void) | null;
  onstop: ((ev: Event) => void) | null;
  start(timeslice?: number): void;
  stop(): void;
}

export interface RecorderMediaRecorderClass {
  new (stream: MediaStream, options?: MediaRecorderOptions): RecorderMediaRecorder;
  isTypeSupported?(type: string): boolean;
}

export interface RecorderEnv {
  mediaDevices(): RecorderMediaDevices | undefined;
  MediaRecorder(): RecorderMediaRecorderClass | undefined;
}

// Read at call time: an insecure page has no mediaDevices, and the failure belongs to the call.
const browserEnv: RecorderEnv = {
  mediaDevices: () => (typeof navigator === 'undefined' ? undefined : navigator.mediaDevices),
  MediaRecorder: () =>
    (globalThis as { MediaRecorder?: RecorderMediaRecorderClass }).MediaRecorder,
};

const OPUS = 'audio/webm;codecs=opus';
const WEBM = 'audio/webm';
const TICK_MS = 250;

export interface RecorderCore extends VoiceRecorderActions {
  getSnapshot(): VoiceRecorderSnapshot;
  subscribe(listener: () => void): () => void;
}

export function createRecorderCore(env: RecorderEnv = browserEnv): RecorderCore {
  let snapshot: VoiceRecorderSnapshot = {
    state: 'idle',
    audioBlob: null,
    duration: 0,
    devices: [],
    selectedDeviceId: '',
  };
  const listeners = new Set<() => void>();
  let stream: MediaStream | null = null;
  let recorder: RecorderMediaRecorder | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  let chunks: Blob[] = [];
  // Bumped by every release, so a start whose microphone arrives afterwards gives it back.
  let generation = 0;
  let starting = false;

  const set = (patch: Partial<VoiceRecorderSnapshot>) => {
    snapshot = { ...snapshot, ...patch };
    for (const l of listeners) l();
  };

  const stopTracks = (s: MediaStream | null) => {
    s?.getTracks().forEach((t) => t.stop());
  };

  const release = () => {
    generation++;
    if (timer !== null) clearInterval(timer);
    timer = null;
    stopTracks(stream);
    stream = null;
    const r = recorder;
    recorder = null;
    if (r && r.state !== 'inactive') {
      try {
        r.stop();
      } catch {
        // already ended with its tracks
      }
    }
  };

  const refreshDevices = async () => {
    try {
      const media = env.mediaDevices();
      if (!media) return;
      const audioInputs = async () => (await media.enumerateDevices()).filter((d) => d.kind === 'audioinput');
      let inputs = await audioInputs();
      // Without microphone permission the labels are empty; one grant makes them readable.
      if (inputs.length > 0 && inputs.every((d) => !d.label)) {
        stopTracks(await media.getUserMedia({ audio: true }));
        inputs = await audioInputs();
      }
      set({
        devices: inputs.map((d, i) => ({ deviceId: d.deviceId, label: d.label || `Microphone ${i + 1}` })),
      });
    } catch {
      // the list stays as it was
    }
  };

  const start = async (deviceId?: string | null) => {
    if (starting || recorder) return;
    starting = true;
    const gen = generation;
    let acquired: MediaStream | null = null;
    try {
      const media = env.mediaDevices();
      const Recorder = env.MediaRecorder();
      if (!media || !Recorder) throw new Error('recording not supported');
      acquired = await media.getUserMedia(deviceId ? { audio: { deviceId: { exact: deviceId } } } : { audio: true });
      if (gen !== generation) {
        stopTracks(acquired);
        return;
      }
      stream = acquired;
      chunks = [];
      set({ audioBlob: null, duration: 0 });
      const type = Recorder.isTypeSupported?.(OPUS) ? OPUS : WEBM;
      const r = new Recorder(acquired, { mimeType: type });
      r.ondataavailable = (ev) => {
        if (ev.data && ev.data.size > 0) chunks.push(ev.data);
      };
      r.onstop = () => {
        if (recorder !== r) return; // released or reset meanwhile
        const blob = new Blob(chunks, { type });
        release();
        set({ audioBlob: blob, state: 'stopped' });
      };
      recorder = r;
      r.start(TICK_MS);
      const startedAt = Date.now();
      timer = setInterval(() => set({ duration: Math.floor((Date.now() - startedAt) / 1000) }), TICK_MS);
      set({ state: 'recording' });
    } catch {
      if (gen === generation) release();
      else stopTracks(acquired);
      set({ state: 'idle' });
      return;
    } finally {
      starting = false;
    }
    // Labels are readable once access is granted.
    void refreshDevices();
  };

  const stop = () => {
    if (recorder && recorder.state === 'recording') recorder.stop();
  };

  const reset = () => {
    release();
    chunks = [];
    set({ state: 'idle', audioBlob: null, duration: 0 });
  };

  return {
    getSnapshot: () => snapshot,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start,
    stop,
    reset,
    refreshDevices,
    setSelectedDeviceId: (id) => set({ selectedDeviceId: id }),
  };
}

// Each caller holds its own recorder; unmounting gives back the microphone and the timer.
export function useVoiceRecorder(): VoiceRecorder {
  const [core] = useState(() => createRecorderCore());
  const snapshot = useSyncExternalStore(core.subscribe, core.getSnapshot, core.getSnapshot);
  useEffect(() => () => core.reset(), [core]);
  return useMemo(
    () => ({
      ...snapshot,
      start: core.start,
      stop: core.stop,
      reset: core.reset,
      refreshDevices: core.refreshDevices,
      setSelectedDeviceId: core.setSelectedDeviceId,
    }),
    [snapshot, core],
  );
}
