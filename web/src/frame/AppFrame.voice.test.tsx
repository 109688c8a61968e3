import { act, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeRecorder } from '../voice/testMedia';
import type { VoiceDialogProps, VoiceRecorder } from './voice';

// The recorder and the dialog are stand-ins the test drives.
const recorder = vi.hoisted(() => ({ current: null as unknown as VoiceRecorder }));
const handOff = vi.hoisted(() => vi.fn(() => Promise.resolve()));

vi.mock('./voice', () => ({
  useVoiceRecorder: () => recorder.current,
  VoiceDialogSlot: ({ open, onClose }: VoiceDialogProps) =>
    open ? (
      <button type="button" onClick={onClose}>
        voice dialog
      </button>
    ) : null,
}));
vi.mock('./handOff', () => ({ handOffRecording: handOff }));

import App from '../App';
import { voiceOpenEvent } from '../stores';
import { flush } from '../test/fakeApi';
import { frameApi } from './testFixture';

beforeEach(() => {
  recorder.current = fakeRecorder();
  handOff.mockClear();
});

const voiceButton = () => document.querySelector<HTMLButtonElement>('.frame-header__voice')!;

describe('voice in the frame', () => {
  it('the daemon\'s voice-open opens the dialog, also from another tab', async () => {
    frameApi();
    render(<App />);
    await act(flush);
    act(() => void document.querySelector<HTMLButtonElement>('.frame-tabs__tab:nth-child(3)')!.click());
    expect(screen.queryByText('voice dialog')).toBeNull();
    act(() => void window.dispatchEvent(new Event(voiceOpenEvent)));
    expect(screen.getByText('voice dialog')).toBeTruthy();
    act(() => screen.getByText('voice dialog').click());
    expect(screen.queryByText('voice dialog')).toBeNull();
    act(() => voiceButton().click());
    expect(screen.getByText('voice dialog')).toBeTruthy();
  });

  it('the voice button tells whether the recorder records', async () => {
    frameApi();
    const { rerender } = render(<App />);
    await act(flush);
    expect(voiceButton().title).toBe('Voice task');
    recorder.current = { ...recorder.current, state: 'recording' };
    rerender(<App />);
    expect(voiceButton().title).toBe('Recording... click to view');
  });

  it('a finished recording is handed over at once: recorder reset, dialog closed', async () => {
    frameApi();
    const { rerender } = render(<App />);
    await act(flush);
    act(() => voiceButton().click());
    const blob = new Blob(['audio']);
    recorder.current = fakeRecorder({ state: 'stopped', audioBlob: blob });
    rerender(<App />);
    expect(handOff).toHaveBeenCalledWith(blob);
    expect(recorder.current.reset).toHaveBeenCalled();
    expect(screen.queryByText('voice dialog')).toBeNull();
  });
});
