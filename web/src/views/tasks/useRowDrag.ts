import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent } from 'react';
import type { Task, TaskFilter } from '../../api/types';
import { TaskStore } from '../../stores';
import type { RowDrag } from './row';

// Reordering is offered where the list shows the queue order; in the filters sorted by
// creation time a drop would snap back at once.
export const DRAG_FILTERS: ReadonlySet<TaskFilter> = new Set<TaskFilter>(['active', 'backlog']);

// While a drag runs, and until its reorder settles, the list shows this order of ids
// instead of the store's. "stale": the reorder failed; the local order stays until the
// store next applies a list (an event or a refetch), which is the daemon's order again.
interface DragState {
  order: number[];
  draggedId: number | null;
  phase: 'drag' | 'send' | 'stale';
  filter: TaskFilter;
  token: number;
  // Set a frame after the drag starts: the browser takes the drag image from the row as
  // it is when dragstart returns, and that should be the undimmed row.
  dimmed: boolean;
}

export interface RowDragging {
  /** The rows to draw: the shown rows, or the local order while it wins. */
  rows: Task[];
  /** The handle's callbacks, shared by every row; null where dragging is not offered. */
  handle: RowDrag | null;
  draggedId: number | null;
  /** The row a drag started from, from its start to its end (its row must stay drawn). */
  heldId: number | null;
  /** For the rows' container. */
  onDragOver: (e: DragEvent<HTMLElement>) => void;
  onDrop: (e: DragEvent<HTMLElement>) => void;
}

function inOrder(order: readonly number[], rows: readonly Task[]): Task[] {
  const byId = new Map(rows.map((t) => [t.id, t]));
  const out: Task[] = [];
  for (const id of order) {
    const task = byId.get(id);
    if (task) {
      out.push(task);
      byId.delete(id);
    }
  }
  // Tasks that joined the filter during the drag go last until the daemon places them.
  for (const task of byId.values()) out.push(task);
  return out;
}

function moved(order: readonly number[], id: number, to: number): number[] {
  const next = order.filter((x) => x !== id);
  next.splice(to, 0, id);
  return next;
}

export function useRowDrag(shown: Task[], filter: TaskFilter): RowDragging {
  const [state, setState] = useState<DragState | null>(null);
  const enabled = DRAG_FILTERS.has(filter);

  // The local order gives way once the filter changes.
  const live = state && state.filter === filter ? state : null;
  useEffect(() => {
    if (state && !live) setState(null);
  }, [state, live]);

  // After a failed reorder: the next list the store applies ends the local order, even
  // when it equals the last one (the store then keeps the identical array). Only the start
  // of a fetch, which brings no list yet, does not count.
  const staleToken = state?.phase === 'stale' ? state.token : null;
  useEffect(() => {
    if (staleToken === null) return;
    return TaskStore.subscribe((now, prev) => {
      if (now.tasks === prev.tasks && now.loading && !prev.loading) return;
      setState((s) => (s && s.token === staleToken ? null : s));
    });
  }, [staleToken]);

  const rows = useMemo(() => (live ? inOrder(live.order, shown) : shown), [live, shown]);

  // The handlers read the latest values through refs, so the rows get one stable object.
  const current = useRef({ state: live, rows, filter });
  useLayoutEffect(() => {
    current.current = { state: live, rows, filter };
  });
  const dropped = useRef(false);
  const tokens = useRef(0);

  const start = useCallback((taskId: number, e: DragEvent<HTMLElement>) => {
    const { rows: now, filter: f } = current.current;
    dropped.current = false;
    const dt = e.dataTransfer;
    if (dt) {
      dt.effectAllowed = 'move';
      // Firefox starts no drag without data.
      dt.setData('text/plain', String(taskId));
      const row = (e.currentTarget as HTMLElement).closest('.taskrow');
      if (row && typeof dt.setDragImage === 'function') dt.setDragImage(row, 12, 12);
    }
    setState({
      order: now.map((t) => t.id),
      draggedId: taskId,
      phase: 'drag',
      filter: f,
      token: ++tokens.current,
      dimmed: false,
    });
    const token = tokens.current;
    const later = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (f: () => void) => setTimeout(f, 0);
    later(() => setState((prev) => (prev && prev.token === token ? { ...prev, dimmed: true } : prev)));
  }, []);

  const end = useCallback(() => {
    const s = current.current.state;
    if (!s || s.phase !== 'drag') return;
    if (!dropped.current) {
      // Cancelled, or dropped outside the list: back to the store's order.
      setState(null);
      return;
    }
    dropped.current = false;
    const ids = current.current.rows.map((t) => t.id);
    if (ids.length === 0) {
      setState(null);
      return;
    }
    const token = s.token;
    setState({ ...s, order: ids, draggedId: null, phase: 'send' });
    const settle = (next: (prev: DragState) => DragState | null) =>
      setState((prev) => (prev && prev.token === token ? next(prev) : prev));
    TaskStore.getState()
      .reorderTasks(ids)
      .then(
        // The store has refetched: its list is the daemon's order now.
        () => settle(() => null),
        // No message and no refetch: the next list update shows the daemon's order.
        () => settle((prev) => ({ ...prev, phase: 'stale' })),
      );
  }, []);

  const onDragOver = useCallback((e: DragEvent<HTMLElement>) => {
    const s = current.current.state;
    if (!s || s.phase !== 'drag' || s.draggedId === null) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    const target = (e.target as Element | null)?.closest?.('[data-task-id]');
    if (!target || !e.currentTarget.contains(target)) return;
    const overId = Number(target.getAttribute('data-task-id'));
    const dragged = s.draggedId;
    if (overId === dragged) return;
    const from = s.order.indexOf(dragged);
    const to = s.order.indexOf(overId);
    if (from < 0 || to < 0) return;
    // Move only once the pointer passes the middle of the row it is over, so rows of
    // different heights do not swap back and forth.
    const rect = target.getBoundingClientRect();
    const mid = rect.top + rect.height / 2;
    const y = e.clientY;
    if (Number.isFinite(y) && rect.height > 0 && (from < to ? y < mid : y > mid)) return;
    setState((prev) => (prev && prev.token === s.token ? { ...prev, order: moved(prev.order, dragged, to) } : prev));
  }, []);

  const onDrop = useCallback((e: DragEvent<HTMLElement>) => {
    const s = current.current.state;
    if (!s || s.phase !== 'drag') return;
    e.preventDefault();
    dropped.current = true;
  }, []);

  const handle = useMemo<RowDrag>(() => ({ start, end }), [start, end]);

  return {
    rows,
    handle: enabled ? handle : null,
    draggedId: live?.phase === 'drag' && live.dimmed ? live.draggedId : null,
    heldId: live?.phase === 'drag' ? live.draggedId : null,
    onDragOver,
    onDrop,
  };
}
