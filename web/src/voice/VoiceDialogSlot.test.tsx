import { act, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { VoiceStatus } from '../api/types';
import { deferred, fakeApi, flush, resolves } from '../test/fakeApi';
import { VoiceDialogSlot } from '../frame/voice';
import { fakeRecorder } from './testMedia';

// Counts the loads of the dialog's chunk.
const loads = vi.hoisted(() => ({ count: 0 }));
vi.mock('./VoiceDialog', async (importOriginal) => {
  loads.count++;
  return importOriginal();
});

describe('the frame\'s voice dialog slot', () => {
  it('loads the dialog only once opened, then keeps its last view across closing', async () => {
    const api = fakeApi({ voiceStatus: resolves<VoiceStatus>({ state: 'ready' }) });
    const recorder = fakeRecorder();
    const onClose = vi.fn();
    const { rerender } = render(<VoiceDialogSlot open={false} onClose={onClose} recorder={recorder} />);
    await act(flush);
    expect(loads.count).toBe(0);
    expect(document.body.textContent).toBe('');

    rerender(<VoiceDialogSlot open onClose={onClose} recorder={recorder} />);
    // The first load transforms the chunk, slow on a busy machine: the wait's
    // deadline is the tests' generous one.
    expect(await screen.findByRole('button', { name: 'Start Recording' })).toBeTruthy();
    expect(loads.count).toBe(1);

    rerender(<VoiceDialogSlot open={false} onClose={onClose} recorder={recorder} />);
    expect(screen.queryByRole('dialog')).toBeNull();

    // Reopened: the last view shows until the new status answer arrives.
    const answer = deferred<VoiceStatus>();
    api.voiceStatus.mockImplementation(() => answer.promise);
    rerender(<VoiceDialogSlot open onClose={onClose} recorder={recorder} />);
    expect(screen.getByRole('button', { name: 'Start Recording' })).toBeTruthy();
    await act(async () => answer.resolve({ state: 'unavailable' }));
    expect(screen.getByRole('button', { name: 'Download Model' })).toBeTruthy();
    expect(recorder.reset).not.toHaveBeenCalled();
  });
});
