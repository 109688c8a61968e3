import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../test/fakeApi';
import {
  FakeMediaRecorder,
  fakeEnv,
  fakeMediaDevices,
  installBrowserFakes,
  lastRecorder,
  tracksStopped,
  type FakeMediaDevices,
} from './testMedia';
import { createRecorderCore, useVoiceRecorder } from './voiceRecorder';

const mic = (deviceId: string, label = '') => ({ deviceId, label });

// jsdom's Blob has no text().
const blobText = (blob: Blob) =>
  new Promise<string>((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as string);
    reader.readAsText(blob);
  });

// A chunk that claims 0 bytes but would show in the joined blob if it were kept.
const emptyChunk = { size: 0, toString: () => 'EMPTY' } as unknown as Blob;

beforeEach(() => FakeMediaRecorder.reset());
afterEach(() => vi.useRealTimers());

async function recording(media: FakeMediaDevices = fakeMediaDevices({ before: [mic('a', 'Desk')] })) {
  const core = createRecorderCore(fakeEnv(media));
  await core.start();
  await flush();
  return { core, media, rec: lastRecorder() };
}

describe('recording', () => {
  it('asks for any input without a device id, exactly the device with one', async () => {
    const media = fakeMediaDevices({ before: [mic('a', 'Desk')] });
    const core = createRecorderCore(fakeEnv(media));
    await core.start();
    expect(media.getUserMedia).toHaveBeenLastCalledWith({ audio: true });
    core.reset();
    await core.start('a');
    expect(media.getUserMedia).toHaveBeenLastCalledWith({ audio: { deviceId: { exact: 'a' } } });
  });

  it.each([
    [['audio/webm;codecs=opus', 'audio/webm'], 'audio/webm;codecs=opus'],
    [['audio/webm'], 'audio/webm'],
  ])('with %j supported it records %s', async (supported, type) => {
    FakeMediaRecorder.supported = new Set(supported);
    const { core, rec } = await recording();
    expect(rec.options).toEqual({ mimeType: type });
    expect(rec.timeslice).toBe(250);
    expect(core.getSnapshot().state).toBe('recording');
    core.stop();
    await flush();
    expect(core.getSnapshot().audioBlob!.type).toBe(type);
  });

  it('stop joins the non-empty chunks into the blob, state stopped, everything released', async () => {
    const { core, media, rec } = await recording();
    rec.deliver(new Blob(['abc']));
    rec.deliver(emptyChunk);
    rec.deliver(new Blob(['de']));
    core.stop();
    expect(core.getSnapshot().state).toBe('recording'); // the blob arrives with the stop event
    await flush();
    const { state, audioBlob } = core.getSnapshot();
    expect(state).toBe('stopped');
    expect(await blobText(audioBlob!)).toBe('abcde');
    expect(tracksStopped(media.streams[0])).toBe(true);
  });

  it('a new start clears the previous recording', async () => {
    const { core, rec } = await recording();
    rec.deliver(new Blob(['old']));
    core.stop();
    await flush();
    await core.start();
    expect(core.getSnapshot()).toMatchObject({ state: 'recording', audioBlob: null, duration: 0 });
    lastRecorder().deliver(new Blob(['new']));
    core.stop();
    await flush();
    expect(await blobText(core.getSnapshot().audioBlob!)).toBe('new');
  });

  it('duration counts whole seconds, updated every 250 ms', async () => {
    vi.useFakeTimers();
    const { core } = await recording();
    const seen: number[] = [];
    core.subscribe(() => seen.push(core.getSnapshot().duration));
    vi.advanceTimersByTime(750);
    expect(core.getSnapshot().duration).toBe(0);
    vi.advanceTimersByTime(250);
    expect(core.getSnapshot().duration).toBe(1);
    vi.advanceTimersByTime(64_000);
    expect(core.getSnapshot().duration).toBe(65);
    expect(seen.length).toBe(260);
  });

  it('stop does nothing unless the recorder records', async () => {
    const media = fakeMediaDevices();
    const core = createRecorderCore(fakeEnv(media));
    core.stop();
    expect(core.getSnapshot().state).toBe('idle');
  });

  it('reset releases the microphone, the timer and the recording', async () => {
    vi.useFakeTimers();
    const { core, media, rec } = await recording();
    rec.deliver(new Blob(['abc']));
    vi.advanceTimersByTime(3000);
    core.reset();
    await flush();
    expect(core.getSnapshot()).toMatchObject({ state: 'idle', audioBlob: null, duration: 0 });
    expect(tracksStopped(media.streams[0])).toBe(true);
    expect(rec.state).toBe('inactive');
    vi.advanceTimersByTime(3000);
    expect(core.getSnapshot().duration).toBe(0);
  });
});

describe('a failed start stays idle and releases what it took', () => {
  it('microphone refused', async () => {
    const media = fakeMediaDevices({ refuse: true });
    const core = createRecorderCore(fakeEnv(media));
    await expect(core.start()).resolves.toBeUndefined();
    expect(core.getSnapshot().state).toBe('idle');
    expect(FakeMediaRecorder.instances).toEqual([]);
  });

  it('container not supported: the stream obtained is given back', async () => {
    vi.useFakeTimers();
    FakeMediaRecorder.failOnCreate = true;
    const media = fakeMediaDevices();
    const core = createRecorderCore(fakeEnv(media));
    await core.start();
    expect(core.getSnapshot().state).toBe('idle');
    expect(tracksStopped(media.streams[0])).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('no media recorder in the browser', async () => {
    const media = fakeMediaDevices();
    const core = createRecorderCore({ mediaDevices: () => media, MediaRecorder: () => undefined });
    await core.start();
    expect(core.getSnapshot().state).toBe('idle');
    expect(media.getUserMedia).not.toHaveBeenCalled();
  });

  it('a reset while the microphone is being opened wins', async () => {
    const media = fakeMediaDevices();
    const core = createRecorderCore(fakeEnv(media));
    const started = core.start();
    core.reset();
    await started;
    expect(core.getSnapshot().state).toBe('idle');
    expect(FakeMediaRecorder.instances).toEqual([]);
    expect(tracksStopped(media.streams[0])).toBe(true);
  });
});

describe('devices', () => {
  it('keeps the audio inputs and their labels, without asking for access', async () => {
    const media = fakeMediaDevices({
      before: [mic('a', 'Desk'), { deviceId: 'cam', label: 'Camera', kind: 'videoinput' }, mic('b', 'Headset')],
    });
    const core = createRecorderCore(fakeEnv(media));
    await core.refreshDevices();
    expect(core.getSnapshot().devices).toEqual([mic('a', 'Desk'), mic('b', 'Headset')]);
    expect(media.getUserMedia).not.toHaveBeenCalled();
  });

  it.each([
    ['labels known after the grant', [mic('a', 'Desk'), mic('b', 'Headset')], [mic('a', 'Desk'), mic('b', 'Headset')]],
    ['labels still empty', [mic('a'), mic('b')], [mic('a', 'Microphone 1'), mic('b', 'Microphone 2')]],
  ])('no labels: one permission request, tracks stopped at once (%s)', async (_, after, expected) => {
    const media = fakeMediaDevices({ before: [mic('a'), mic('b')], after });
    const core = createRecorderCore(fakeEnv(media));
    await core.refreshDevices();
    expect(media.getUserMedia).toHaveBeenCalledTimes(1);
    expect(media.getUserMedia).toHaveBeenCalledWith({ audio: true });
    expect(tracksStopped(media.streams[0])).toBe(true);
    expect(core.getSnapshot().devices).toEqual(expected);
  });

  it('no inputs at all: no permission request', async () => {
    const media = fakeMediaDevices();
    const core = createRecorderCore(fakeEnv(media));
    await core.refreshDevices();
    expect(media.getUserMedia).not.toHaveBeenCalled();
    expect(core.getSnapshot().devices).toEqual([]);
  });

  it('a failure leaves the list as it was', async () => {
    const media = fakeMediaDevices({ before: [mic('a', 'Desk')] });
    const core = createRecorderCore(fakeEnv(media));
    await core.refreshDevices();
    media.enumerateDevices.mockRejectedValueOnce(new Error('gone'));
    await expect(core.refreshDevices()).resolves.toBeUndefined();
    expect(core.getSnapshot().devices).toEqual([mic('a', 'Desk')]);
    media.enumerateDevices.mockResolvedValueOnce([{ deviceId: 'x', label: '', kind: 'audioinput' } as MediaDeviceInfo]);
    media.refuse = true;
    await core.refreshDevices();
    expect(core.getSnapshot().devices).toEqual([mic('a', 'Desk')]);
  });

  it('a start reads the devices again, once access is granted', async () => {
    const media = fakeMediaDevices({ before: [mic('a')], after: [mic('a', 'Desk')] });
    const { core } = await recording(media);
    expect(core.getSnapshot().devices).toEqual([mic('a', 'Desk')]);
  });
});

describe('useVoiceRecorder', () => {
  let uninstall: () => void;
  let media: FakeMediaDevices;
  beforeEach(() => {
    media = fakeMediaDevices({ before: [mic('a', 'Desk')] });
    uninstall = installBrowserFakes(media);
  });
  afterEach(() => uninstall());

  it('each caller holds its own recorder; actions keep their identity', async () => {
    const one = renderHook(() => useVoiceRecorder());
    const two = renderHook(() => useVoiceRecorder());
    const { reset } = one.result.current;
    await act(() => one.result.current.start());
    expect(one.result.current.state).toBe('recording');
    expect(two.result.current.state).toBe('idle');
    expect(one.result.current.reset).toBe(reset);
    act(() => one.result.current.setSelectedDeviceId('a'));
    expect(one.result.current.selectedDeviceId).toBe('a');
    expect(two.result.current.selectedDeviceId).toBe('');
  });

  it('unmounting releases the microphone and the timer', async () => {
    vi.useFakeTimers();
    const hook = renderHook(() => useVoiceRecorder());
    await act(() => hook.result.current.start());
    expect(vi.getTimerCount()).toBe(1);
    hook.unmount();
    expect(tracksStopped(media.streams[0])).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    expect(lastRecorder().state).toBe('inactive');
  });
});
