// Stand-ins for the browser's microphone and media recorder (jsdom has neither), and a
// recorder a dialog test sets by hand.
import { vi } from 'vitest';
import type { RecorderEnv, RecorderMediaRecorder, VoiceRecorder } from './voiceRecorder';

export interface FakeTrack {
  stop: ReturnType<typeof vi.fn>;
}

export interface FakeStream {
  tracks: FakeTrack[];
  getTracks(): FakeTrack[];
}

function fakeStream(): FakeStream {
  const tracks = [{ stop: vi.fn() }];
  return { tracks, getTracks: () => tracks };
}

export const tracksStopped = (s: FakeStream) => s.tracks.every((t) => t.stop.mock.calls.length > 0);

interface FakeDevice {
  deviceId: string;
  label: string;
  kind?: MediaDeviceKind;
}

// enumerateDevices answers `before` until a microphone grant, `after` (default: the same) once
// one was given; getUserMedia hands out a fresh stream each call unless `refuse` is set.
export function fakeMediaDevices(opts: { before?: FakeDevice[]; after?: FakeDevice[]; refuse?: boolean } = {}) {
  const before = opts.before ?? [];
  const after = opts.after ?? before;
  const streams: FakeStream[] = [];
  let granted = false;
  const asInfo = (d: FakeDevice) => ({ kind: 'audioinput', groupId: '', toJSON: () => d, ...d }) as MediaDeviceInfo;
  const media = {
    refuse: opts.refuse ?? false,
    streams,
    getUserMedia: vi.fn(async (constraints: MediaStreamConstraints) => {
      void constraints;
      if (media.refuse) throw new DOMException('Permission denied', 'NotAllowedError');
      granted = true;
      const s = fakeStream();
      streams.push(s);
      return s as unknown as MediaStream;
    }),
    enumerateDevices: vi.fn(async () => (granted ? after : before).map(asInfo)),
  };
  return media;
}

export type FakeMediaDevices = ReturnType<typeof fakeMediaDevices>;

export class FakeMediaRecorder implements RecorderMediaRecorder {
  static supported = new Set(['audio/webm;codecs=opus', 'audio/webm']);
  static instances: FakeMediaRecorder[] = [];
  static failOnCreate = false;
  static isTypeSupported(type: string) {
    return FakeMediaRecorder.supported.has(type);
  }
  static reset() {
    FakeMediaRecorder.supported = new Set(['audio/webm;codecs=opus', 'audio/webm']);
    FakeMediaRecorder.instances = [];
    FakeMediaRecorder.failOnCreate = false;
  }

  state: 'inactive' | 'recording' | 'paused' = 'inactive';
  ondataavailable: ((ev: BlobEvent) => void) | null = null;
  onstop: ((ev: Event) => void) | null = null;
  timeslice: number | undefined;
  stream: MediaStream;
  options: MediaRecorderOptions | undefined;

  constructor(stream: MediaStream, options?: MediaRecorderOptions) {
    if (FakeMediaRecorder.failOnCreate) throw new DOMException('type not supported', 'NotSupportedError');
    this.stream = stream;
    this.options = options;
    FakeMediaRecorder.instances.push(this);
  }

  start(timeslice?: number) {
    this.state = 'recording';
    this.timeslice = timeslice;
  }

  // Like the browser: the last chunk and the stop event arrive after the call returns.
  stop() {
    this.state = 'inactive';
    queueMicrotask(() => this.onstop?.(new Event('stop')));
  }

  deliver(data: Blob) {
    this.ondataavailable?.({ data } as BlobEvent);
  }
}

export const lastRecorder = () => FakeMediaRecorder.instances[FakeMediaRecorder.instances.length - 1];

export function fakeEnv(media: FakeMediaDevices): RecorderEnv {
  return { mediaDevices: () => media, MediaRecorder: () => FakeMediaRecorder };
}

// Puts the fakes where the browser has them, for the hook and the dialog with a real recorder.
export function installBrowserFakes(media: FakeMediaDevices): () => void {
  FakeMediaRecorder.reset();
  Object.defineProperty(navigator, 'mediaDevices', { value: media, configurable: true });
  vi.stubGlobal('MediaRecorder', FakeMediaRecorder);
  return () => {
    delete (navigator as { mediaDevices?: unknown }).mediaDevices;
    vi.unstubAllGlobals();
  };
}

// A recorder whose fields the test sets; the actions are spies and keep their identity.
export function fakeRecorder(fields: Partial<VoiceRecorder> = {}): VoiceRecorder {
  return {
    state: 'idle',
    audioBlob: null,
    duration: 0,
    devices: [],
    selectedDeviceId: '',
    start: vi.fn(() => Promise.resolve()),
    stop: vi.fn(),
    reset: vi.fn(),
    refreshDevices: vi.fn(() => Promise.resolve()),
    setSelectedDeviceId: vi.fn(),
    ...fields,
  };
}
