import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../../api/client';
import type { Attachment } from '../../../api/types';
import { deferred, fakeApi, flush, makeAttachment, type Deferred, type FakeApi } from '../../../test/fakeApi';
import { ImageChips, MAX_IMAGE_BYTES, useImageTray, type ImageTray } from '.';

const TASK_ID = 4;
let tray: ImageTray;

// A text box wired up the way the comment and reply boxes use the tray.
function Box({ disabled = false }: { disabled?: boolean }) {
  tray = useImageTray(TASK_ID);
  return (
    <div>
      <ImageChips tray={tray} disabled={disabled} />
      <textarea
        aria-label="text"
        className={tray.dragOver ? 'image-tray-dragover' : undefined}
        onPaste={tray.onPaste}
        onDragOver={tray.onDragOver}
        onDragLeave={tray.onDragLeave}
        onDrop={tray.onDrop}
      />
    </div>
  );
}

const png = (name = 'shot.png', bytes = 4) => new File([new Uint8Array(bytes)], name, { type: 'image/png' });

let previews: number;
let uploads: Deferred<Attachment>[];
let api: FakeApi;

beforeEach(() => {
  previews = 0;
  URL.createObjectURL = vi.fn(() => `blob:preview-${previews++}`);
  URL.revokeObjectURL = vi.fn();
  uploads = [];
  api = fakeApi({
    uploadAttachment: () => {
      const d = deferred<Attachment>();
      uploads.push(d);
      return d.promise;
    },
    deleteAttachment: () => Promise.resolve(),
  });
});

afterEach(() => {
  // jsdom has neither; leave it as it was.
  delete (URL as { createObjectURL?: unknown }).createObjectURL;
  delete (URL as { revokeObjectURL?: unknown }).revokeObjectURL;
});

const chips = () =>
  [...document.querySelectorAll('.image-chip')].map((c) => ({
    text: c.querySelector('.image-chip__text')?.textContent,
    thumb: c.querySelector('img')?.getAttribute('src') ?? (c.querySelector('.spinner') ? 'spinner' : c.querySelector('.image-chip__thumb')?.textContent),
    title: c.getAttribute('title'),
    error: c.classList.contains('image-chip--error'),
  }));

async function add(...files: File[]) {
  act(() => tray.addFiles(files));
  await act(flush);
}

describe('useImageTray and ImageChips', () => {
  it('shows nothing without entries', () => {
    render(<Box />);
    expect(document.querySelector('.image-chips')).toBeNull();
  });

  it('rejects unsupported and oversize files with an error chip and uploads neither', async () => {
    render(<Box />);
    await add(new File(['%PDF'], 'manual.pdf', { type: 'application/pdf' }), png('huge.png', MAX_IMAGE_BYTES + 1), png('edge.png', MAX_IMAGE_BYTES));
    expect(chips()).toEqual([
      { text: 'not a supported image', thumb: '!', title: 'manual.pdf: not a supported image', error: true },
      { text: 'too large (max 10 MB)', thumb: '!', title: 'huge.png: too large (max 10 MB)', error: true },
      { text: 'edge.png', thumb: 'spinner', title: 'edge.png', error: false },
    ]);
    expect(api.uploadAttachment).toHaveBeenCalledTimes(1);
    expect(api.uploadAttachment.mock.calls[0][1].name).toBe('edge.png');
    expect(tray.entries.map((e) => e.key)).toEqual(['att-0', 'att-1', 'att-2']);
    expect(tray.entries.map((e) => e.preview)).toEqual(['', '', 'blob:preview-0']);
  });

  it('uploads side by side and settles each entry by key in any order', async () => {
    render(<Box />);
    await add(png('a.png'), png('b.png'), png('c.png'));
    expect(api.uploadAttachment.mock.calls.map((c) => [c[0], c[1].name])).toEqual([
      [TASK_ID, 'a.png'],
      [TASK_ID, 'b.png'],
      [TASK_ID, 'c.png'],
    ]);
    expect(tray.uploading).toBe(true);

    uploads[2].resolve(makeAttachment({ id: 31, task_id: TASK_ID, filename: 'c-stored.png' }));
    uploads[0].reject(new ApiError(400, '{"error":"only PNG, JPEG, GIF, WebP, and BMP images are supported"}'));
    await act(flush);
    expect(chips()).toEqual([
      {
        text: 'only PNG, JPEG, GIF, WebP, and BMP images are supported',
        thumb: 'blob:preview-0',
        title: 'a.png: only PNG, JPEG, GIF, WebP, and BMP images are supported',
        error: true,
      },
      { text: 'b.png', thumb: 'spinner', title: 'b.png', error: false },
      { text: 'c-stored.png', thumb: 'blob:preview-2', title: 'c-stored.png', error: false },
    ]);
    // Only finished uploads count; a post now links c alone.
    expect(tray.uploaded).toEqual([{ id: 31, filename: 'c-stored.png' }]);
    expect(tray.uploading).toBe(true);

    uploads[1].resolve(makeAttachment({ id: 32, task_id: TASK_ID, filename: 'b.png' }));
    await act(flush);
    expect(tray.uploaded).toEqual([
      { id: 32, filename: 'b.png' },
      { id: 31, filename: 'c-stored.png' },
    ]);
    expect(tray.uploading).toBe(false);
  });

  it('ignores an upload that finishes after its entry was removed or cleared', async () => {
    const user = userEvent.setup();
    render(<Box />);
    await add(png('gone.png'), png('kept.png'));
    await user.click(screen.getByRole('button', { name: 'Remove gone.png' }));
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:preview-0');
    uploads[0].resolve(makeAttachment({ id: 1, task_id: TASK_ID, filename: 'gone.png' }));
    await act(flush);
    expect(chips().map((c) => c.text)).toEqual(['kept.png']);
    // The entry was still uploading when removed: there was nothing to delete.
    expect(api.deleteAttachment).not.toHaveBeenCalled();

    act(() => tray.clear());
    uploads[1].reject(new Error('network down'));
    await act(flush);
    expect(tray.entries).toEqual([]);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:preview-1');
  });

  it('deletes the attachment of a removed done chip, ignoring a failed delete, and clear deletes nothing', async () => {
    const user = userEvent.setup();
    api.deleteAttachment.mockImplementation(() => Promise.reject(new Error('gone already')));
    render(<Box />);
    await add(png('done.png'), png('stays.png'));
    uploads[0].resolve(makeAttachment({ id: 41, task_id: TASK_ID, filename: 'done.png' }));
    uploads[1].resolve(makeAttachment({ id: 42, task_id: TASK_ID, filename: 'stays.png' }));
    await act(flush);

    await user.click(screen.getByRole('button', { name: 'Remove done.png' }));
    await act(flush);
    expect(api.deleteAttachment.mock.calls).toEqual([[41]]);
    expect(chips().map((c) => c.text)).toEqual(['stays.png']);

    act(() => tray.clear());
    expect(api.deleteAttachment).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.image-chips')).toBeNull();
  });

  it('disables the remove buttons while the owner sends', async () => {
    const view = render(<Box disabled />);
    await add(png('a.png'));
    expect(screen.getByRole('button', { name: 'Remove a.png' })).toHaveProperty('disabled', true);
    view.rerender(<Box />);
    expect(screen.getByRole('button', { name: 'Remove a.png' })).toHaveProperty('disabled', false);
  });

  it('takes a pasted image and keeps the paste from inserting its text', async () => {
    render(<Box />);
    const box = screen.getByLabelText('text');
    const image = png('clip.png');
    const withImage = {
      types: ['text/plain', 'Files'],
      files: [image],
      items: [
        { kind: 'string', type: 'text/plain', getAsFile: () => null },
        { kind: 'file', type: 'image/png', getAsFile: () => image },
      ],
      getData: () => 'some text',
    };
    expect(fireEvent.paste(box, { clipboardData: withImage })).toBe(false);
    await act(flush);
    expect(chips().map((c) => c.text)).toEqual(['clip.png']);
    expect(api.uploadAttachment).toHaveBeenCalledTimes(1);

    const textOnly = { types: ['text/plain'], files: [], items: [], getData: () => 'just text' };
    expect(fireEvent.paste(box, { clipboardData: textOnly })).toBe(true);
    expect(api.uploadAttachment).toHaveBeenCalledTimes(1);
  });

  it('outlines the box only for file drags and adds the dropped images', async () => {
    render(<Box />);
    const box = screen.getByLabelText('text');
    const image = png('dropped.png');
    const files = { types: ['Files'], files: [image], items: [] };

    fireEvent.dragOver(box, { dataTransfer: { types: ['text/plain'], files: [], items: [] } });
    expect(box.classList.contains('image-tray-dragover')).toBe(false);
    // A file drag must be accepted, or the browser refuses the drop.
    expect(fireEvent.dragOver(box, { dataTransfer: files })).toBe(false);
    expect(box.classList.contains('image-tray-dragover')).toBe(true);
    fireEvent.dragLeave(box, { dataTransfer: files });
    expect(box.classList.contains('image-tray-dragover')).toBe(false);

    fireEvent.dragOver(box, { dataTransfer: files });
    expect(fireEvent.drop(box, { dataTransfer: files })).toBe(false);
    await act(flush);
    expect(box.classList.contains('image-tray-dragover')).toBe(false);
    expect(chips().map((c) => c.text)).toEqual(['dropped.png']);
  });

  it('shows a dropped PDF as refused and uploads only the image beside it', async () => {
    render(<Box />);
    const box = screen.getByLabelText('text');
    const pdf = new File(['%PDF-1.7'], 'notes.pdf', { type: 'application/pdf' });
    fireEvent.drop(box, { dataTransfer: { types: ['Files'], files: [pdf, png('beside.png')], items: [] } });
    await act(flush);
    expect(chips().map((c) => c.text)).toEqual(['not a supported image', 'beside.png']);
    expect(api.uploadAttachment).toHaveBeenCalledTimes(1);
  });

  it('releases the previews when the box goes away', async () => {
    const view = render(<Box />);
    await add(png('a.png'), png('b.png'));
    view.unmount();
    expect(vi.mocked(URL.revokeObjectURL).mock.calls).toEqual([['blob:preview-0'], ['blob:preview-1']]);
  });
});
