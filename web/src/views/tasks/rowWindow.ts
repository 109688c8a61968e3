import { useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type RefObject } from 'react';
import type { Task } from '../../api/types';
import { lendHolders } from '../../ui/focusReturn';

// A long list draws only the rows near the viewport (and the few the user is
// working with: the outlined row, the one dragged, the one holding focus);
// the rows between stand in as empty blocks of their height, measured once
// drawn and guessed before. Ten thousand tasks then cost what forty do.

/** The gap between rows, as .task-list__rows lays them out. */
export const ROW_GAP = 2;
// The height of a row never drawn yet, until the drawn rows give their mean.
const FIRST_GUESS = 58;
// Drawn beyond each edge of the viewport, so a fast scroll shows rows, not blanks.
const OVERSCAN_PX = 600;
// Drawn before the list's place on the page is known.
const FIRST_ROWS = 30;

export type RowPiece = { kind: 'row'; task: Task } | { kind: 'gap'; key: string; height: number };

export interface RowWindow {
  pieces: RowPiece[];
  /** For the rows' container. */
  ref: RefObject<HTMLDivElement | null>;
  onFocus: (e: FocusEvent<HTMLElement>) => void;
  onBlur: (e: FocusEvent<HTMLElement>) => void;
}

interface Range {
  start: number;
  end: number;
}

interface Heights {
  byId: Map<number, number>;
  sum: number;
}

// The first index whose row ends below y (offsets[i + 1] > y).
function firstEndingBelow(offsets: Float64Array, n: number, y: number): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The rows of offsets that reach into [top, bottom).
export function rangeAt(offsets: Float64Array, n: number, top: number, bottom: number): Range {
  const start = firstEndingBelow(offsets, n, top);
  let end = firstEndingBelow(offsets, n, bottom);
  if (end < n && offsets[end] < bottom) end++;
  return { start, end: Math.max(start, end) };
}

// Where each row starts, and where the list ends, with ROW_GAP after every row.
export function rowOffsets(rows: readonly Task[], heights: ReadonlyMap<number, number>, guess: number): Float64Array {
  const offsets = new Float64Array(rows.length + 1);
  for (let i = 0; i < rows.length; i++) offsets[i + 1] = offsets[i] + (heights.get(rows[i].id) ?? guess) + ROW_GAP;
  return offsets;
}

// The drawn rows in order: the range and the kept indices, with a block for
// each run of rows between them. n rows take their heights and n - 1 gaps;
// the block's own gap in the column makes the nth.
export function rowPieces(rows: readonly Task[], offsets: Float64Array, range: Range, kept: readonly number[]): RowPiece[] {
  const drawn = new Set<number>();
  for (let i = range.start; i < Math.min(range.end, rows.length); i++) drawn.add(i);
  for (const i of kept) if (i >= 0 && i < rows.length) drawn.add(i);
  const order = [...drawn].sort((a, b) => a - b);
  const pieces: RowPiece[] = [];
  let next = 0;
  for (const i of order) {
    if (i > next) pieces.push({ kind: 'gap', key: `gap-${next}`, height: offsets[i] - offsets[next] - ROW_GAP });
    pieces.push({ kind: 'row', task: rows[i] });
    next = i + 1;
  }
  if (next < rows.length)
    pieces.push({ kind: 'gap', key: `gap-${next}`, height: offsets[rows.length] - offsets[next] - ROW_GAP });
  return pieces;
}

const sameRange = (a: Range, b: Range) => a.start === b.start && a.end === b.end;

function holderOf(el: EventTarget | null): number | null {
  const holder = el instanceof Element ? el.closest('[data-task-id]') : null;
  return holder ? Number(holder.getAttribute('data-task-id')) : null;
}

/**
 * The pieces to draw of rows; keptIds are drawn wherever they are (null: none).
 */
export function useRowWindow(rows: readonly Task[], keptIds: readonly (number | null)[]): RowWindow {
  const ref = useRef<HTMLDivElement | null>(null);
  const heights = useRef<Heights>({ byId: new Map(), sum: 0 });
  const [measured, setMeasured] = useState(0);
  const [range, setRange] = useState<Range>({ start: 0, end: FIRST_ROWS });
  // The row holding focus, and the one focus is to be handed to.
  const [focusHolder, setFocusHolder] = useState<number | null>(null);
  const [toFocus, setToFocus] = useState<number | null>(null);

  const offsets = useMemo(() => {
    const h = heights.current;
    const guess = h.byId.size > 0 ? h.sum / h.byId.size : FIRST_GUESS;
    return rowOffsets(rows, h.byId, guess);
    // measured stands for the heights, which live in a ref.
  }, [rows, measured]);

  const current = useRef({ rows, offsets });
  useLayoutEffect(() => {
    current.current = { rows, offsets };
  });

  // The range follows the viewport: at each scroll and resize, and after each
  // commit (new rows, new heights). The list's place on the page is read at a
  // scroll, a resize or a change of the page around it, when the layout is
  // clean; after a commit the last one read serves.
  const pageTop = useRef<number | null>(null);
  const refollow = useRef(() => {});
  useLayoutEffect(() => {
    const follow = (read: boolean) => {
      const el = ref.current;
      if (!el) return;
      if (read || pageTop.current === null) pageTop.current = el.getBoundingClientRect().top + window.scrollY;
      const { rows: now, offsets: at } = current.current;
      const top = window.scrollY - pageTop.current;
      const next = rangeAt(at, now.length, top - OVERSCAN_PX, top + window.innerHeight + OVERSCAN_PX);
      setRange((r) => (sameRange(r, next) ? r : next));
    };
    follow(false);
    const moved = () => follow(true);
    refollow.current = moved;
    window.addEventListener('scroll', moved, { passive: true });
    window.addEventListener('resize', moved);
    return () => {
      window.removeEventListener('scroll', moved);
      window.removeEventListener('resize', moved);
    };
  }, [offsets]);

  // Drawn rows report their heights; an unchanged one changes nothing.
  const observer = useRef<ResizeObserver | null>(null);
  const watched = useRef(new Set<Element>());
  useEffect(() => {
    if (typeof ResizeObserver !== 'function') return;
    const h = heights.current;
    const seen = new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        // The page around the list changed (a section above it grew or shrank): its place moved.
        if (entry.target === page) {
          refollow.current();
          continue;
        }
        const id = holderOf(entry.target);
        const box = entry.borderBoxSize?.[0]?.blockSize ?? (entry.target as HTMLElement).offsetHeight;
        // A row inside a hidden list measures 0: that is no height of its.
        if (id === null || !(box > 0)) continue;
        const was = h.byId.get(id);
        if (was !== undefined && Math.abs(was - box) < 0.5) continue;
        h.sum += box - (was ?? 0);
        h.byId.set(id, box);
        changed = true;
      }
      if (changed) setMeasured((m) => m + 1);
    });
    const page = ref.current?.parentElement ?? null;
    if (page) seen.observe(page);
    observer.current = seen;
    const all = watched.current;
    return () => {
      seen.disconnect();
      all.clear();
      observer.current = null;
    };
  }, []);
  useLayoutEffect(() => {
    const seen = observer.current;
    const el = ref.current;
    if (!seen || !el) return;
    const all = watched.current;
    for (const row of all)
      if (!row.isConnected) {
        seen.unobserve(row);
        all.delete(row);
      }
    for (const row of el.children)
      if (row.hasAttribute('data-task-id') && !all.has(row)) {
        seen.observe(row);
        all.add(row);
      }
  });

  // Focus handed back to a row not drawn: draw it, then focus it (which
  // scrolls it into view).
  useLayoutEffect(() => {
    if (toFocus === null) return;
    const row = ref.current?.querySelector<HTMLElement>(`[data-task-id="${toFocus}"]`);
    if (row) row.focus();
    setToFocus(null);
  }, [toFocus]);
  useEffect(
    () =>
      lendHolders({
        neighbours: (holder) => {
          if (!ref.current?.contains(holder)) return null;
          const { rows: now } = current.current;
          const id = holderOf(holder);
          const i = now.findIndex((t) => t.id === id);
          if (i < 0) return null;
          return [now[i + 1], now[i - 1]].filter((t): t is Task => t !== undefined).map((t) => String(t.id));
        },
        reveal: (id) => {
          const task = current.current.rows.find((t) => String(t.id) === id);
          if (!task) return false;
          setToFocus(task.id);
          return true;
        },
      }),
    [],
  );

  const kept = [...keptIds, focusHolder, toFocus]
    .filter((id): id is number => id !== null)
    .map((id) => rows.findIndex((t) => t.id === id));
  const keptKey = kept.join(',');
  const pieces = useMemo(() => rowPieces(rows, offsets, range, kept), [rows, offsets, range, keptKey]);

  const onFocus = (e: FocusEvent<HTMLElement>) => setFocusHolder(holderOf(e.target));
  const onBlur = (e: FocusEvent<HTMLElement>) => {
    const to = holderOf(e.relatedTarget);
    if (to === null || !e.currentTarget.contains(e.relatedTarget as Node)) setFocusHolder(null);
  };

  return { pieces, ref, onFocus, onBlur };
}
