import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/client';
import type { VoiceStatus } from '../api/types';
import { deferred, fakeApi, flush, rejects, resolves, type FakeApi } from '../test/fakeApi';
import {
  fakeMediaDevices,
  fakeRecorder,
  installBrowserFakes,
  lastRecorder,
  tracksStopped,
  type FakeMediaDevices,
} from './testMedia';
import { VoiceDialog, formatElapsed } from './VoiceDialog';
import { useVoiceRecorder, type VoiceRecorder } from './voiceRecorder';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const status = (state: string, message?: string): VoiceStatus => (message === undefined ? { state } : { state, message });

// Answers the status readings in turn, the last one for any further reading.
function statusApi(...answers: (VoiceStatus | Error)[]): FakeApi {
  let i = 0;
  return fakeApi({
    voiceStatus: () => {
      const a = answers[Math.min(i++, answers.length - 1)];
      return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
    },
    voiceInstall: resolves(status('installing')),
  });
}

async function show(recorder: VoiceRecorder = fakeRecorder(), onClose = vi.fn()) {
  const view = render(<VoiceDialog open onClose={onClose} recorder={recorder} />);
  await act(flush);
  return { ...view, onClose, recorder };
}

const button = (name: string) => screen.getByRole('button', { name });
// Async, so that what the click sets off settles inside act.
const click = (name: string) =>
  act(async () => {
    button(name).click();
    await flush();
  });
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const text = () => document.querySelector('.voice-dialog')!.textContent;

describe('speech-to-text status', () => {
  it.each([
    ['ready', undefined, 'Start Recording'],
    ['installing', undefined, 'Downloading Whisper model...This may take a minute on first install'],
    ['checking', undefined, 'Downloading Whisper model...'],
    ['unavailable', undefined, 'Voice input requires the Whisper model (~150 MB download). This is a one-time setup.'],
    ['unknown', undefined, 'Download Model'],
    ['error', 'disk full', 'disk full'],
    ['error', undefined, 'Installation failed'],
  ])('%s (message %s) shows %j, and nothing polls', async (state, message, shown) => {
    const api = statusApi(status(state, message));
    await show();
    expect(screen.getByRole('dialog').textContent).toContain('Voice Task');
    expect(text()).toContain(shown);
    await advance(10_000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(1);
  });

  it('a spinner until the first answer; an unknown state changes nothing', async () => {
    const answer = deferred<VoiceStatus>();
    fakeApi({ voiceStatus: () => answer.promise });
    await show();
    expect(document.querySelector('.voice-dialog--loading .spinner')).not.toBeNull();
    answer.resolve(status('downloading-maybe'));
    await act(flush);
    expect(document.querySelector('.voice-dialog--loading')).not.toBeNull();
  });

  it('a failed reading shows its message; Try Again reads again', async () => {
    const api = statusApi(new ApiError(500, '{"error":"whisper missing"}'), status('ready'));
    await show();
    expect(document.querySelector('.voice-dialog__error')!.textContent).toBe('whisper missing');
    await click('Try Again');
    expect(api.voiceStatus).toHaveBeenCalledTimes(2);
    expect(button('Start Recording')).toBeTruthy();
  });

  it('Close in the error view closes without touching the recorder', async () => {
    statusApi(status('error'));
    const { onClose, recorder } = await show();
    await click('Close');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect([recorder.start, recorder.stop, recorder.reset].map((f) => vi.mocked(f).mock.calls.length)).toEqual([0, 0, 0]);
  });
});

describe('install', () => {
  it('polls every 2 s after its own install until ready', async () => {
    const api = statusApi(status('unavailable'), status('installing'), status('installing'), status('ready'));
    await show();
    await click('Download Model');
    expect(api.voiceInstall).toHaveBeenCalledTimes(1);
    expect(text()).toContain('Downloading Whisper model...');
    await advance(1999);
    expect(api.voiceStatus).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(api.voiceStatus).toHaveBeenCalledTimes(2);
    await advance(4000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(4);
    expect(button('Start Recording')).toBeTruthy();
    await advance(10_000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(4);
  });

  it('a failed poll shows the error and polling goes on until a status error stops it', async () => {
    const api = statusApi(status('unavailable'), new Error('network down'), status('error', 'no space'));
    await show();
    await click('Download Model');
    await advance(2000);
    expect(text()).toContain('network down');
    await advance(2000);
    expect(text()).toContain('no space');
    await advance(10_000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(3);
  });

  it('a failed install shows its message and does not poll', async () => {
    const api = fakeApi({
      voiceStatus: resolves(status('unavailable')),
      voiceInstall: rejects(new ApiError(503, 'busy')),
    });
    await show();
    await click('Download Model');
    expect(document.querySelector('.voice-dialog__error')!.textContent).toBe('busy');
    await advance(10_000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the ×', () => act(() => document.querySelector<HTMLButtonElement>('.modal__close')!.click())],
    ['Escape', () => act(() => void fireEvent.keyDown(document, { key: 'Escape' }))],
    ['the open flag', undefined],
  ])('closing by %s stops the polling', async (_, closeIt) => {
    const api = statusApi(status('unavailable'), status('installing'));
    const { onClose, rerender, recorder } = await show();
    await click('Download Model');
    await advance(2000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(2);
    if (closeIt) {
      await closeIt();
      expect(onClose).toHaveBeenCalledTimes(1);
    }
    rerender(<VoiceDialog open={false} onClose={onClose} recorder={recorder} />);
    await advance(10_000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(2);
  });

  it('an install answered after closing starts no polling', async () => {
    const install = deferred<VoiceStatus>();
    const api = fakeApi({ voiceStatus: resolves(status('unavailable')), voiceInstall: () => install.promise });
    const { onClose, rerender, recorder } = await show();
    await click('Download Model');
    rerender(<VoiceDialog open={false} onClose={onClose} recorder={recorder} />);
    install.resolve(status('installing'));
    await advance(10_000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(1);
  });
});

describe('microphone and recording', () => {
  const devices = [
    { deviceId: 'a', label: 'Desk' },
    { deviceId: 'b', label: 'Headset' },
  ];
  const select = () => screen.getByLabelText<HTMLSelectElement>('Microphone');

  it('ready: the first device shown when none is chosen, Start with none (the system default)', async () => {
    statusApi(status('ready'));
    const { recorder } = await show(fakeRecorder({ devices }));
    expect(recorder.refreshDevices).toHaveBeenCalledTimes(1);
    expect(select().value).toBe('a');
    expect([...select().options].map((o) => o.textContent)).toEqual(['Desk', 'Headset']);
    fireEvent.change(select(), { target: { value: 'b' } });
    expect(recorder.setSelectedDeviceId).toHaveBeenCalledWith('b');
    await click('Start Recording');
    expect(recorder.start).toHaveBeenCalledWith(null);
  });

  it('ready: the chosen device is shown and recorded', async () => {
    statusApi(status('ready'));
    const { recorder } = await show(fakeRecorder({ devices, selectedDeviceId: 'b' }));
    expect(select().value).toBe('b');
    await click('Start Recording');
    expect(recorder.start).toHaveBeenCalledWith('b');
  });

  it('ready without devices: no microphone choice', async () => {
    statusApi(status('ready'));
    await show();
    expect(screen.queryByLabelText('Microphone')).toBeNull();
  });

  it('recording: wave, time, Listening..., the choice disabled, Stop', async () => {
    const api = statusApi(status('ready'));
    const { recorder } = await show(fakeRecorder({ state: 'recording', duration: 65, devices }));
    expect(api.voiceStatus).not.toHaveBeenCalled();
    expect(recorder.refreshDevices).toHaveBeenCalledTimes(1);
    const bars = [...document.querySelectorAll<HTMLElement>('.voice-dialog__wave .voice-dialog__bar')];
    expect(bars.map((b) => b.style.animationDelay)).toEqual(['0s', '0.15s', '0.3s', '0.12s', '0.25s']);
    expect(document.querySelector('.voice-dialog__elapsed')!.textContent).toBe('1:05');
    expect(text()).toContain('Listening...');
    expect(select().disabled).toBe(true);
    await click('Stop Recording');
    expect(recorder.stop).toHaveBeenCalledTimes(1);
  });

  it.each([
    [0, '0:00'],
    [7, '0:07'],
    [65, '1:05'],
    [723, '12:03'],
  ])('%i s reads %s', (seconds, shown) => {
    expect(formatElapsed(seconds)).toBe(shown);
  });

  it('a state change while open reads again: recording shows the recording view, stopped the status', async () => {
    const api = statusApi(status('ready'));
    const recorder = fakeRecorder({ devices });
    const { rerender, onClose } = await show(recorder);
    rerender(<VoiceDialog open onClose={onClose} recorder={{ ...recorder, state: 'recording' }} />);
    await act(flush);
    expect(button('Stop Recording')).toBeTruthy();
    expect(api.voiceStatus).toHaveBeenCalledTimes(1);
    rerender(<VoiceDialog open onClose={onClose} recorder={{ ...recorder, state: 'stopped' }} />);
    await act(flush);
    expect(api.voiceStatus).toHaveBeenCalledTimes(2);
    expect(recorder.refreshDevices).toHaveBeenCalledTimes(3);
  });
});

describe('with a real recorder', () => {
  let media: FakeMediaDevices;
  let uninstall: () => void;
  beforeEach(() => {
    media = fakeMediaDevices({ before: [{ deviceId: 'a', label: '' }], after: [{ deviceId: 'a', label: 'Desk' }] });
    uninstall = installBrowserFakes(media);
  });
  afterEach(() => uninstall());

  // The frame's arrangement: the recorder outlives the dialog.
  let setOpen: (open: boolean) => void;
  let current: VoiceRecorder;
  function Frame() {
    const [open, set] = useState(true);
    setOpen = set;
    current = useVoiceRecorder();
    return <VoiceDialog open={open} onClose={() => set(false)} recorder={current} />;
  }

  it('records for 65 s, keeps recording while closed, shows the running time when reopened', async () => {
    const api = statusApi(status('ready'));
    render(<Frame />);
    await act(flush);
    expect(screen.getByLabelText<HTMLSelectElement>('Microphone').selectedOptions[0].textContent).toBe('Desk');
    await click('Start Recording');
    expect(document.querySelector('.voice-dialog__elapsed')!.textContent).toBe('0:00');
    await advance(65_000);
    expect(document.querySelector('.voice-dialog__elapsed')!.textContent).toBe('1:05');

    await act(async () => document.querySelector<HTMLButtonElement>('.modal__close')!.click());
    expect(screen.queryByRole('dialog')).toBeNull();
    await advance(10_000);
    expect(current.state).toBe('recording');
    expect(tracksStopped(media.streams[media.streams.length - 1])).toBe(false);

    act(() => setOpen(true));
    await act(flush);
    expect(document.querySelector('.voice-dialog__elapsed')!.textContent).toBe('1:15');
    expect(api.voiceStatus).toHaveBeenCalledTimes(1);

    lastRecorder().deliver(new Blob(['voice']));
    await click('Stop Recording');
    await act(flush);
    expect(current.state).toBe('stopped');
    expect(current.audioBlob!.size).toBe(5);
    expect(tracksStopped(media.streams[media.streams.length - 1])).toBe(true);
  });

  it('a refused microphone stays in the ready view without a message', async () => {
    statusApi(status('ready'));
    render(<Frame />);
    await act(flush);
    media.refuse = true;
    await click('Start Recording');
    await act(flush);
    expect(current.state).toBe('idle');
    expect(button('Start Recording')).toBeTruthy();
    expect(document.querySelector('.voice-dialog__error')).toBeNull();
  });
});
