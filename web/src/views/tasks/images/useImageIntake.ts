import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ChangeEvent,
  type ClipboardEvent,
  type DragEvent,
} from 'react';
import { carriesFiles, droppedFiles, transferredImages, type FileRule } from './imageFiles';

/** An image an owner holds, with the object URL of its preview ('' for none). */
export interface IntakeEntry {
  key: string;
  preview: string;
}

/** The owner's rule: what a paste may carry, and the entry a file becomes. */
export interface IntakeRule<E extends IntakeEntry> {
  accepts: FileRule;
  /**
   * The entry for a pasted, dropped or chosen file, or null to skip it. `settle`
   * changes the entry later (an upload that finished) unless it is gone by then.
   */
  admit: (file: File, key: string, settle: (patch: Partial<E>) => void) => E | null;
}

export interface ImageIntake<E extends IntakeEntry> {
  entries: E[];
  dragOver: boolean;
  /** The entries as they are now, for handlers that outlive their render. */
  current: () => readonly E[];
  addFiles: (files: Iterable<File> | ArrayLike<File>) => void;
  /** Removes the entry and releases its preview; gives what it removed. */
  remove: (key: string) => E | undefined;
  /** Keeps only these entries and releases the others' previews. */
  keepOnly: (keys: ReadonlySet<string>) => void;
  /** Removes every entry and releases the previews. */
  clear: () => void;
  endDrag: () => void;
  onPaste: (e: ClipboardEvent) => void;
  onDragOver: (e: DragEvent) => void;
  onDragLeave: (e: DragEvent) => void;
  onDrop: (e: DragEvent) => void;
  /** For a file input: takes what was chosen and lets the same file be chosen again. */
  onChoose: (e: ChangeEvent<HTMLInputElement>) => void;
}

function release(entry: IntakeEntry): void {
  if (entry.preview !== '') URL.revokeObjectURL(entry.preview);
}

// Images pasted, dropped or chosen into a box, each held as an entry with its
// preview. The entries live in a ref as well as in state so that handlers and
// finishing uploads always see the current list, not the one of their render.
export function useImageIntake<E extends IntakeEntry>(rule: IntakeRule<E>): ImageIntake<E> {
  const [entries, setEntries] = useState<E[]>([]);
  const [dragOver, setDragOver] = useState(false);
  const list = useRef<E[]>([]);
  const counter = useRef(0);
  // The owner's latest rule, for handlers made once.
  const ruleRef = useRef(rule);
  useLayoutEffect(() => {
    ruleRef.current = rule;
  });

  const commit = useCallback((next: E[]) => {
    list.current = next;
    setEntries(next);
  }, []);

  const current = useCallback(() => list.current, []);

  // An entry that is gone (removed or cleared) finds no key and changes nothing.
  const settle = useCallback(
    (key: string, patch: Partial<E>) => {
      if (!list.current.some((e) => e.key === key)) return;
      commit(list.current.map((e) => (e.key === key ? { ...e, ...patch } : e)));
    },
    [commit],
  );

  const addFiles = useCallback(
    (files: Iterable<File> | ArrayLike<File>) => {
      const added: E[] = [];
      for (const file of Array.from(files)) {
        const key = `att-${counter.current++}`;
        const entry = ruleRef.current.admit(file, key, (patch) => settle(key, patch));
        if (entry) added.push(entry);
      }
      if (added.length > 0) commit([...list.current, ...added]);
    },
    [commit, settle],
  );

  const remove = useCallback(
    (key: string) => {
      const entry = list.current.find((e) => e.key === key);
      if (!entry) return undefined;
      release(entry);
      commit(list.current.filter((e) => e.key !== key));
      return entry;
    },
    [commit],
  );

  const keepOnly = useCallback(
    (keys: ReadonlySet<string>) => {
      for (const e of list.current) if (!keys.has(e.key)) release(e);
      commit(list.current.filter((e) => keys.has(e.key)));
    },
    [commit],
  );

  const clear = useCallback(() => {
    list.current.forEach(release);
    commit([]);
  }, [commit]);

  useEffect(
    () => () => {
      list.current.forEach(release);
      list.current = [];
    },
    [],
  );

  const endDrag = useCallback(() => setDragOver(false), []);

  const onPaste = useCallback(
    (e: ClipboardEvent) => {
      const files = transferredImages(e.clipboardData, ruleRef.current.accepts);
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
    // Owners may put the handlers on a wrapper: moving onto its text box or a
    // preview is still inside.
    const into = e.relatedTarget;
    if (into instanceof Node && e.currentTarget instanceof Node && e.currentTarget.contains(into)) return;
    setDragOver(false);
  }, []);

  const onDrop = useCallback(
    (e: DragEvent) => {
      if (!carriesFiles(e.dataTransfer)) return;
      e.preventDefault();
      setDragOver(false);
      addFiles(droppedFiles(e.dataTransfer, ruleRef.current.accepts));
    },
    [addFiles],
  );

  const onChoose = useCallback(
    (e: ChangeEvent<HTMLInputElement>) => {
      addFiles(e.target.files ?? []);
      // The same file can be chosen again after removing it.
      e.target.value = '';
    },
    [addFiles],
  );

  return {
    entries,
    dragOver,
    current,
    addFiles,
    remove,
    keepOnly,
    clear,
    endDrag,
    onPaste,
    onDragOver,
    onDragLeave,
    onDrop,
    onChoose,
  };
}
