import { useCallback, useLayoutEffect, useMemo, useRef, type ClipboardEvent, type DragEvent } from 'react';
import { api, errorMessage } from '../../../api/client';
import type { UploadedImage } from './imageLinks';
import { imageRefusal, isSupportedImage } from './imageFiles';
import { useImageIntake, type IntakeRule } from './useImageIntake';

export interface TrayEntry {
  key: string;
  fileName: string;
  preview: string;
  state: 'uploading' | 'done' | 'error';
  error: string;
  attachmentId: number | null;
}

export interface ImageTray {
  entries: TrayEntry[];
  uploaded: UploadedImage[];
  uploading: boolean;
  dragOver: boolean;
  addFiles(files: Iterable<File> | ArrayLike<File>): void;
  remove(key: string): void;
  clear(): void;
  onPaste(e: ClipboardEvent): void;
  onDragOver(e: DragEvent): void;
  onDragLeave(e: DragEvent): void;
  onDrop(e: DragEvent): void;
}

// Images pasted or dropped into a text box, uploaded at once as attachments of
// the task; a file the daemon would refuse stays as a chip that says why.
export function useImageTray(taskId: number): ImageTray {
  // An upload started later goes to the task shown then.
  const taskRef = useRef(taskId);
  useLayoutEffect(() => {
    taskRef.current = taskId;
  });

  const rule: IntakeRule<TrayEntry> = {
    accepts: isSupportedImage,
    admit: (file, key, settle) => {
      const error = imageRefusal(file);
      if (error !== '') return { key, fileName: file.name, preview: '', state: 'error', error, attachmentId: null };
      const entry: TrayEntry = {
        key,
        fileName: file.name,
        preview: URL.createObjectURL(file),
        state: 'uploading',
        error: '',
        attachmentId: null,
      };
      api()
        .uploadAttachment(taskRef.current, file)
        .then(
          (att) => settle({ state: 'done', fileName: att.filename, attachmentId: att.id }),
          (err: unknown) => settle({ state: 'error', error: errorMessage(err) }),
        );
      return entry;
    },
  };
  const intake = useImageIntake(rule);
  const { entries, dragOver, addFiles, clear, onPaste, onDragOver, onDragLeave, onDrop } = intake;

  const removeEntry = intake.remove;
  const remove = useCallback(
    (key: string) => {
      const entry = removeEntry(key);
      if (entry?.state === 'done' && entry.attachmentId !== null) {
        api()
          .deleteAttachment(entry.attachmentId)
          .catch(() => {
            // A leftover attachment is harmless; the chip is gone either way.
          });
      }
    },
    [removeEntry],
  );

  // clear deletes nothing: the posted text links the uploaded images.
  return useMemo(() => {
    const uploaded: UploadedImage[] = [];
    for (const e of entries) {
      if (e.state === 'done' && e.attachmentId !== null) uploaded.push({ id: e.attachmentId, filename: e.fileName });
    }
    return {
      entries,
      uploaded,
      uploading: entries.some((e) => e.state === 'uploading'),
      dragOver,
      addFiles,
      remove,
      clear,
      onPaste,
      onDragOver,
      onDragLeave,
      onDrop,
    };
  }, [entries, dragOver, addFiles, remove, clear, onPaste, onDragOver, onDragLeave, onDrop]);
}
