import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import { ApiError } from '../../../api/client';
import type { Attachment } from '../../../api/types';
import { deferred, fakeApi, flush, makeAttachment, type FakeApi } from '../../../test/fakeApi';
import { ToastStore } from '../../../ui/toasts';
import { AttachmentsPanel } from './AttachmentsPanel';

const TASK_ID = 5;
let api: FakeApi;
let stored: Attachment[];

const shot = makeAttachment({ id: 11, task_id: TASK_ID, filename: 'shot.png', content_type: 'image/png' });
const notes = makeAttachment({ id: 12, task_id: TASK_ID, filename: 'notes.txt', content_type: 'text/plain' });
const photo = makeAttachment({ id: 13, task_id: TASK_ID, filename: 'photo.jpg', content_type: 'image/jpeg' });

beforeEach(() => {
  stored = [shot, notes];
  api = fakeApi({
    listAttachments: () => Promise.resolve([...stored]),
    attachmentDataUrl: (id) => `http://daemon/api/attachments/${id}/data`,
  });
});

const tiles = () =>
  [...document.querySelectorAll('.attachments__tile')].map((t) => {
    const img = t.querySelector('img');
    return img ? [img.getAttribute('src'), img.getAttribute('crossorigin')] : [t.querySelector('.attachments__name')?.textContent];
  });
const toasts = () => ToastStore.getState().toasts.map((t) => [t.title, t.message]);
const chooser = () => screen.getByLabelText('Attachment file') as HTMLInputElement;

async function show() {
  render(<AttachmentsPanel taskId={TASK_ID} />);
  await act(flush);
}

describe('AttachmentsPanel', () => {
  it('shows images from the daemon and other files by name, in the daemon order', async () => {
    await show();
    expect(api.listAttachments).toHaveBeenCalledWith(TASK_ID);
    expect(tiles()).toEqual([['http://daemon/api/attachments/11/data', 'anonymous'], ['notes.txt']]);
    expect(screen.getAllByRole('button', { name: /^Delete / }).map((b) => b.textContent)).toEqual(['×', '×']);
  });

  it('says so when there are none', async () => {
    stored = [];
    await show();
    expect(screen.getByText('No attachments')).toBeTruthy();
    expect(tiles()).toEqual([]);
  });

  it('keeps what it had when a reload fails', async () => {
    const user = userEvent.setup();
    stored = [photo];
    api.deleteAttachment.mockImplementation(() => Promise.resolve());
    await show();
    api.listAttachments.mockImplementationOnce(() => Promise.reject(new Error('offline')));
    await user.click(screen.getByRole('button', { name: 'Delete photo.jpg' }));
    await act(flush);
    expect(api.listAttachments).toHaveBeenCalledTimes(2);
    expect(tiles()).toEqual([['http://daemon/api/attachments/13/data', 'anonymous']]);
    expect(toasts()).toEqual([]);
  });

  it('deletes and reloads, and names the file when a delete fails', async () => {
    const user = userEvent.setup();
    api.deleteAttachment.mockImplementation((id) => {
      if (id === notes.id) return Promise.reject(new ApiError(500, '{"error":"disk full"}'));
      stored = stored.filter((a) => a.id !== id);
      return Promise.resolve();
    });
    await show();
    await user.click(screen.getByRole('button', { name: 'Delete shot.png' }));
    await act(flush);
    expect(api.deleteAttachment).toHaveBeenCalledWith(shot.id);
    expect(api.listAttachments).toHaveBeenCalledTimes(2);
    expect(tiles()).toEqual([['notes.txt']]);

    await user.click(screen.getByRole('button', { name: 'Delete notes.txt' }));
    await act(flush);
    expect(toasts()).toEqual([["Couldn't delete notes.txt", 'disk full']]);
    expect(api.listAttachments).toHaveBeenCalledTimes(2);
    expect(tiles()).toEqual([['notes.txt']]);
  });

  it('uploads one chosen file, reloads and resets the chooser', async () => {
    const user = userEvent.setup();
    const upload = deferred<Attachment>();
    api.uploadAttachment.mockImplementation(() => upload.promise);
    await show();
    expect(chooser().multiple).toBe(false);
    expect(chooser().accept).toBe('');

    const file = new File(['x'], 'photo.jpg', { type: 'image/jpeg' });
    await user.upload(chooser(), file);
    expect(api.uploadAttachment).toHaveBeenCalledExactlyOnceWith(TASK_ID, file);
    const button = screen.getByRole('button', { name: 'Uploading...' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);

    stored = [shot, notes, photo];
    await act(async () => {
      upload.resolve(photo);
      await flush();
    });
    expect(api.listAttachments).toHaveBeenCalledTimes(2);
    expect(tiles()).toHaveLength(3);
    expect((screen.getByRole('button', { name: 'Upload' }) as HTMLButtonElement).disabled).toBe(false);
    expect(chooser().value).toBe('');
  });

  it('names the file when the daemon refuses it', async () => {
    const user = userEvent.setup();
    api.uploadAttachment.mockImplementation(() =>
      Promise.reject(new ApiError(415, '{"error":"unsupported attachment type"}')),
    );
    await show();
    await user.upload(chooser(), new File(['%PDF'], 'manual.pdf', { type: 'application/pdf' }));
    await act(flush);
    expect(toasts()).toEqual([["Couldn't upload manual.pdf", 'unsupported attachment type']]);
    expect(api.listAttachments).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Upload' })).toBeTruthy();
    expect(chooser().value).toBe('');
    expect(tiles()).toHaveLength(2);
  });

  it('refuses a file over 10 MB where it is chosen, without sending it', async () => {
    const user = userEvent.setup();
    await show();
    await user.upload(chooser(), new File([new Uint8Array(10 * 1024 * 1024 + 1)], 'huge.png', { type: 'image/png' }));
    await act(flush);
    expect(toasts()).toEqual([["Couldn't upload huge.png", 'file too large (max 10 MB)']]);
    expect(api.uploadAttachment).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Upload' })).toHaveProperty('disabled', false);
    expect(chooser().value).toBe('');
  });

  it('opens the chooser from the Upload button', async () => {
    await show();
    let opened = 0;
    chooser().addEventListener('click', () => opened++);
    fireEvent.click(screen.getByRole('button', { name: 'Upload' }));
    expect(opened).toBe(1);
  });
});
