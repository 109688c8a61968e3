import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../../api/client';
import { deferred, fakeApi, flush, rejects, type FakeApi } from '../../../test/fakeApi';
import { ToastStore } from '../../../ui/toasts';
import { DictationButton } from './DictationButton';
import { createFakeRecorder, type FakeRecorder } from './fakeRecorder';

const voice = vi.hoisted(() => ({ recorder: null as unknown as FakeRecorder }));
vi.mock('../../../voice/voiceRecorder', () => ({ useVoiceRecorder: () => voice.recorder.useRecorder() }));

let api: FakeApi;
let onTranscript: ReturnType<typeof vi.fn<(text: string) => void>>;

beforeEach(() => {
  voice.recorder = createFakeRecorder();
  onTranscript = vi.fn<(text: string) => void>();
});

const button = () => screen.getByRole('button');
const toasts = () => ToastStore.getState().toasts.map((t) => [t.title, t.message]);

describe('DictationButton', () => {
  it('records with the default microphone, transcribes and hands over the text', async () => {
    const user = userEvent.setup();
    const answer = deferred<{ text: string }>();
    api = fakeApi({ transcribeAudio: () => answer.promise });
    render(<DictationButton onTranscript={onTranscript} />);
    expect(button().getAttribute('title')).toBe('Dictate with voice');

    await user.click(button());
    expect(voice.recorder.start).toHaveBeenCalledTimes(1);
    expect(voice.recorder.start.mock.calls[0]).toEqual([]);
    expect(button().getAttribute('title')).toBe('Stop dictation');
    expect(button().className).toContain('dictation--recording');

    await user.click(button());
    expect(voice.recorder.stop).toHaveBeenCalledTimes(1);
    await act(flush);
    expect(api.transcribeAudio).toHaveBeenCalledTimes(1);
    expect(api.transcribeAudio).toHaveBeenCalledWith(voice.recorder.audio);
    expect(button().getAttribute('title')).toBe('Transcribing...');
    expect((button() as HTMLButtonElement).disabled).toBe(true);
    expect(button().querySelector('.spinner')).not.toBeNull();
    expect(voice.recorder.reset).not.toHaveBeenCalled();

    await act(async () => {
      answer.resolve({ text: 'fix the login page' });
      await flush();
    });
    expect(onTranscript).toHaveBeenCalledExactlyOnceWith('fix the login page');
    expect(voice.recorder.reset).toHaveBeenCalledTimes(1);
    expect(voice.recorder.state()).toBe('idle');
    expect(button().getAttribute('title')).toBe('Dictate with voice');
    expect((button() as HTMLButtonElement).disabled).toBe(false);
    expect(button().querySelector('svg')).not.toBeNull();
    expect(toasts()).toEqual([]);
  });

  it('toasts a failed transcription and still resets', async () => {
    const user = userEvent.setup();
    api = fakeApi({ transcribeAudio: rejects(new ApiError(503, '{"error":"whisper is not installed"}')) });
    render(<DictationButton onTranscript={onTranscript} />);
    await user.click(button());
    await user.click(button());
    await act(flush);
    expect(toasts()).toEqual([['Transcription failed', 'whisper is not installed']]);
    expect(onTranscript).not.toHaveBeenCalled();
    expect(voice.recorder.reset).toHaveBeenCalledTimes(1);
    expect((button() as HTMLButtonElement).disabled).toBe(false);
  });

  it('cannot start while disabled but can stop a recording that runs', async () => {
    const user = userEvent.setup();
    api = fakeApi({ transcribeAudio: () => Promise.resolve({ text: 'x' }) });
    const { rerender } = render(<DictationButton onTranscript={onTranscript} disabled />);
    expect((button() as HTMLButtonElement).disabled).toBe(true);

    rerender(<DictationButton onTranscript={onTranscript} />);
    await user.click(button());
    rerender(<DictationButton onTranscript={onTranscript} disabled />);
    expect((button() as HTMLButtonElement).disabled).toBe(false);
    await user.click(button());
    expect(voice.recorder.stop).toHaveBeenCalledTimes(1);
    await act(flush);
    expect(onTranscript).toHaveBeenCalledExactlyOnceWith('x');
  });
});
