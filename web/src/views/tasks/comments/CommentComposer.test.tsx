import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, test, vi } from 'vitest';
import { ApiError } from '../../../api/client';
import type { Attachment, Comment } from '../../../api/types';
import { deferred, fakeApi, flush, makeAttachment, makeComment, type FakeApi } from '../../../test/fakeApi';
import { ToastStore } from '../../../ui/toasts';
import { CommentComposer, appendTranscript } from './CommentComposer';
import { createFakeRecorder, type FakeRecorder } from './fakeRecorder';

const voice = vi.hoisted(() => ({ recorder: null as unknown as FakeRecorder }));
vi.mock('../../../voice/voiceRecorder', () => ({ useVoiceRecorder: () => voice.recorder.useRecorder() }));

const TASK_ID = 6;
let api: FakeApi;
let onCreated: ReturnType<typeof vi.fn<(c: Comment) => void>>;

beforeEach(() => {
  voice.recorder = createFakeRecorder();
  onCreated = vi.fn<(c: Comment) => void>();
  URL.createObjectURL = vi.fn(() => 'blob:preview');
  URL.revokeObjectURL = vi.fn();
});

afterEach(() => {
  delete (URL as { createObjectURL?: unknown }).createObjectURL;
  delete (URL as { revokeObjectURL?: unknown }).revokeObjectURL;
});

const box = () => screen.getByRole('textbox', { name: 'Comment' }) as HTMLTextAreaElement;
const commentButton = () => screen.getByRole('button', { name: 'Comment' }) as HTMLButtonElement;
const dictation = () => screen.getByRole('button', { name: 'Dictate with voice' }) as HTMLButtonElement;
const toasts = () => ToastStore.getState().toasts.map((t) => [t.title, t.message]);
const show = (running = false) =>
  render(<CommentComposer taskId={TASK_ID} running={running} onCreated={onCreated} />);

function pasteImage(name: string) {
  const file = new File([new Uint8Array(4)], name, { type: 'image/png' });
  fireEvent.paste(box(), { clipboardData: { files: [file], items: [], types: ['Files'] } });
}

describe('CommentComposer', () => {
  it('posts the text, clears the box and reports the new comment', async () => {
    const user = userEvent.setup();
    const answer = deferred<Comment>();
    api = fakeApi({ createComment: () => answer.promise });
    show();
    expect(box().placeholder).toBe('Add a comment... (paste a screenshot to attach it)');
    expect(commentButton().disabled).toBe(true);
    await user.type(box(), '   ');
    expect(commentButton().disabled).toBe(true);

    await user.type(box(), 'looks good ');
    await user.click(commentButton());
    // Once at a time: the button is off until the answer arrives.
    expect(commentButton().disabled).toBe(true);
    await user.click(commentButton());
    expect(api.createComment).toHaveBeenCalledExactlyOnceWith(TASK_ID, 'looks good');

    const comment = makeComment({ id: 40, task_id: TASK_ID, body: 'looks good' });
    await act(async () => {
      answer.resolve(comment);
      await flush();
    });
    expect(onCreated).toHaveBeenCalledExactlyOnceWith(comment);
    expect(box().value).toBe('');
    expect(commentButton().disabled).toBe(true);
  });

  it('keeps the text and the images of a failed post and says why', async () => {
    const user = userEvent.setup();
    api = fakeApi({
      uploadAttachment: () => Promise.resolve(makeAttachment({ id: 7, task_id: TASK_ID, filename: 'shot.png' })),
      createComment: () => Promise.reject(new ApiError(500, '{"error":"database is locked"}')),
    });
    show();
    await user.type(box(), 'see this');
    pasteImage('shot.png');
    await act(flush);
    await user.click(commentButton());
    await act(flush);
    expect(api.createComment).toHaveBeenCalledWith(TASK_ID, 'see this\n\n![shot.png](/api/attachments/7/data)');
    expect(toasts()).toEqual([["Couldn't post comment", 'database is locked']]);
    expect(onCreated).not.toHaveBeenCalled();
    expect(box().value).toBe('see this');
    expect(screen.getByText('shot.png', { selector: '.image-chip__text' })).toBeTruthy();
    expect(commentButton().disabled).toBe(false);
  });

  it('shows "uploading…" while an image uploads and posts an image alone', async () => {
    const user = userEvent.setup();
    const upload = deferred<Attachment>();
    api = fakeApi({
      uploadAttachment: () => upload.promise,
      createComment: (_id, body) => Promise.resolve(makeComment({ id: 41, task_id: TASK_ID, body })),
    });
    show();
    pasteImage('a.png');
    expect(api.uploadAttachment).toHaveBeenCalledTimes(1);
    expect(screen.getByText('uploading…')).toBeTruthy();
    expect(commentButton().disabled).toBe(true);

    await act(async () => {
      upload.resolve(makeAttachment({ id: 9, task_id: TASK_ID, filename: 'a.png' }));
      await flush();
    });
    expect(screen.queryByText('uploading…')).toBeNull();
    await user.click(commentButton());
    await act(flush);
    expect(api.createComment).toHaveBeenCalledWith(TASK_ID, '![a.png](/api/attachments/9/data)');
    // The tray empties; the attachment itself stays, the comment links it.
    expect(document.querySelector('.image-chip')).toBeNull();
    expect(api.deleteAttachment).not.toHaveBeenCalled();
  });

  it('waits for the run to end before taking a comment', () => {
    api = fakeApi();
    show(true);
    expect(box().disabled).toBe(true);
    expect(box().placeholder).toBe('The agent is running — comment when the run ends');
    expect(commentButton().disabled).toBe(true);
    expect(dictation().disabled).toBe(true);
    pasteImage('late.png');
    expect(api.uploadAttachment).not.toHaveBeenCalled();
  });

  it('appends a dictated transcript after one blank', async () => {
    const user = userEvent.setup();
    api = fakeApi({ transcribeAudio: () => Promise.resolve({ text: ' and the footer' }) });
    show();
    await user.type(box(), 'fix the header');
    await user.click(dictation());
    await user.click(screen.getByRole('button', { name: 'Stop dictation' }));
    await act(flush);
    expect(box().value).toBe('fix the header and the footer');
  });

  test.each([
    ['', 'hello', 'hello'],
    ['  \n', 'hello', 'hello'],
    ['fix it', 'now', 'fix it now'],
    ['fix it  ', ' now ', 'fix it now'],
    ['line one\n', 'two', 'line one\n two'],
    ['keep', '  ', 'keep'],
  ])('appendTranscript(%j, %j)', (text, transcript, expected) => {
    expect(appendTranscript(text, transcript)).toBe(expected);
  });
});
