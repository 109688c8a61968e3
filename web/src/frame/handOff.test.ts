import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import { deferred, fakeApi, flush, makeTask, rejects, resolves } from '../test/fakeApi';
import { ToastStore } from '../ui/toasts';
import { handOffRecording } from './handOff';

const toasts = () => ToastStore.getState().toasts.map((t) => [t.kind, t.title, t.message]);
const NO_TASK =
  'Could not find a reasonable task in the recording. Try again with a clearer description of what you want done.';

describe('handOffRecording', () => {
  it('shows each step in turn and ends with the created task', async () => {
    const transcript = deferred<{ text: string }>();
    const created = deferred<ReturnType<typeof makeTask>>();
    const fake = fakeApi({
      transcribeAudio: () => transcript.promise,
      createVoiceTask: () => created.promise,
      listTasks: resolves([]),
      getTaskStats: resolves({}),
    });
    const blob = new Blob(['audio'], { type: 'audio/webm' });
    const done = handOffRecording(blob);
    expect(toasts()).toEqual([['info', 'Transcribing voice recording...', undefined]]);
    expect(fake.transcribeAudio).toHaveBeenCalledWith(blob);

    transcript.resolve({ text: 'fix the login page' });
    await flush();
    expect(toasts()).toEqual([['info', 'Creating task from transcript...', undefined]]);
    expect(fake.createVoiceTask).toHaveBeenCalledWith('fix the login page');

    created.resolve(makeTask({ id: 12, title: 'Fix the login page' }));
    await done;
    expect(toasts()).toEqual([['success', 'Created QL12: Fix the login page', undefined]]);
    expect(fake.listTasks).toHaveBeenCalled();
  });

  it.each([
    [
      'transcription fails',
      { transcribeAudio: rejects(new ApiError(500, '{"error":"transcription failed: no model"}')) },
      'transcription failed: no model',
    ],
    [
      'no task in the recording (422)',
      {
        transcribeAudio: resolves({ text: 'hmm' }),
        createVoiceTask: rejects(new ApiError(422, JSON.stringify({ error: NO_TASK }))),
      },
      NO_TASK,
    ],
    ['the daemon is gone', { transcribeAudio: rejects(new TypeError('Failed to fetch')) }, 'Failed to fetch'],
  ])('%s: the progress toast goes, the error stays', async (_name, overrides, message) => {
    fakeApi(overrides);
    await handOffRecording(new Blob(['x']));
    expect(toasts()).toEqual([['error', 'Voice task failed', message]]);
  });
});
