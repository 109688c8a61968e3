import { useCallback, useEffect, useMemo, useRef, useState, type ClipboardEvent, type DragEvent } from 'react';
import { api, errorMessage } from '../../../api/client';
import type { UploadedImage } from './imageLinks';
import { carriesFiles, droppedFiles, isSupportedImage, MAX_IMAGE_BYTES, transferredImages } from './imageFiles';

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

function rejection(file: File): string {
  if (!isSupportedImage(file)) return 'not a supported image';
  if (file.size > MAX_IMAGE_BYTES) return 'too large (max 10 MB)';
  return '';
}

function release(entry: TrayEntry): void {
  if (entry.preview !== '') URL.revokeObjectURL(entry.preview);
}

// Images pasted or dropped into a text box, uploaded at once as attachments of
// the task. The entries live in a ref as well as in state so that handlers and
// finishing uploads always see the current list, not the one of their render.
export function useImageTray(taskId: number): ImageTray {
  const [entries, setEntries] = useState<TrayEntry[]>([]);
  const [dragOver, setDragOver] = useState(false);
  const current = useRef<TrayEntry[]>([]);
  const counter = useRef(0);
  const taskRef = useRef(taskId);
  taskRef.current = taskId;

  const commit = useCallback((next: TrayEntry[]) => {
    current.current = next;
    setEntries(next);
  }, []);

  // An upload whose entry is gone (removed or cleared) finds no key and
  // changes nothing.
  const settle = useCallback(
    (key: string, patch: Partial<TrayEntry>) => {
      if (!current.current.some((e) => e.key === key)) return;
      commit(current.current.map((e) => (e.key === key ? { ...e, ...patch } : e)));
    },
    [commit],
  );

  const addFiles = useCallback(
    (files: Iterable<File> | ArrayLike<File>) => {
      const added: TrayEntry[] = [];
      for (const file of Array.from(files)) {
        const key = `att-${counter.current++}`;
        const error = rejection(file);
        if (error !== '') {
          added.push({ key, fileName: file.name, preview: '', state: 'error', error, attachmentId: null });
          continue;
        }
        added.push({
          key,
          fileName: file.name,
          preview: URL.createObjectURL(file),
          state: 'uploading',
          error: '',
          attachmentId: null,
        });
        api()
          .uploadAttachment(taskRef.current, file)
          .then(
            (att) => settle(key, { state: 'done', fileName: att.filename, attachmentId: att.id }),
            (err: unknown) => settle(key, { state: 'error', error: errorMessage(err) }),
          );
      }
      if (added.length > 0) commit([...current.current, ...added]);
    },
    [commit, settle],
  );

  const remove = useCallback(
    (key: string) => {
      const entry = current.current.find((e) => e.key === key);
      if (!entry) return;
      release(entry);
      commit(current.current.filter((e) => e.key !== key));
      if (entry.state === 'done' && entry.attachmentId !== null) {
        api()
          .deleteAttachment(entry.attachmentId)
          .catch(() => {
            // A leftover attachment is harmless; the chip is gone either way.
          });
      }
    },
    [commit],
  );

  // Deletes nothing: the posted text links the uploaded images.
  const clear = useCallback(() => {
    current.current.forEach(release);
    commit([]);
  }, [commit]);

  useEffect(
    () => () => {
      current.current.forEach(release);
      current.current = [];
    },
    [],
  );

  const onPaste = useCallback(
    (e: ClipboardEvent) => {
      const files = transferredImages(e.clipboardData);
      if (files.length === 0) return;
      e.preventDefault();
      addFiles(files);
    },
    [addFiles],
  );

  const onDragOver = useCallback((e: DragEvent) => {
    if (!carriesFiles(e.dataTransfer)) return;
    // Without this the browser refuses the drop.
    e.preventDefault();
    setDragOver(true);
  }, []);

  const onDragLeave = useCallback((e: DragEvent) => {
    // Owners may put the handlers on a wrapper: moving onto its text box is
    // still inside.
    const into = e.relatedTarget;
    if (into instanceof Node && e.currentTarget instanceof Node && e.currentTarget.contains(into)) return;
    setDragOver(false);
  }, []);

  const onDrop = useCallback(
    (e: DragEvent) => {
      if (!carriesFiles(e.dataTransfer)) return;
      e.preventDefault();
      setDragOver(false);
      addFiles(droppedFiles(e.dataTransfer));
    },
    [addFiles],
  );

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
