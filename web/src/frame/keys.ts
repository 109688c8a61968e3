import type { Task, TaskFilter } from '../api/types';
import type { Tab } from './tabs';
import { TABS } from './tabs';

// What the page-wide key handler reads and does; the frame builds one per key press.
export interface KeyContext {
  tourOpen: boolean;
  dialogOpen: boolean;
  activeElement: Element | null;
  submitTarget: () => HTMLElement | null;
  tab: Tab;
  helpOpen: boolean;
  selectedTask: Task | null;
  focusIndex: number;
  rows: readonly Task[];
  setHelpOpen: (open: boolean) => void;
  closeTaskPage: () => void;
  startNewTask: () => void;
  setFocusIndex: (index: number) => void;
  openTask: (task: Task) => void;
  switchTab: (tab: Tab) => void;
  setFilter: (filter: TaskFilter) => void;
  changeStatus: (id: number, status: string) => void;
  askRunNow: (id: number) => void;
}

export interface KeyEventLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  preventDefault: () => void;
}

export function isTextEntry(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return el instanceof HTMLElement && el.isContentEditable;
}

// Enter and Space on a focused button or link are that control's own (a
// click, following the link); none of the frame's other keys is.
function ownsKey(el: Element | null, key: string): boolean {
  if (key !== 'Enter' && key !== ' ') return false;
  return el !== null && el.matches('button, a[href], summary, [role="button"], [role="link"]');
}

const FILTER_KEYS: Record<string, TaskFilter> = { a: 'active', c: 'completed', f: 'failed' };
const STATUS_KEYS: Record<string, string> = { q: 'queued', d: 'done', x: 'dismissed', b: 'backlog' };

// Returns whether the key acted (its default action is then suppressed).
function act(ev: KeyEventLike, ctx: KeyContext): boolean {
  const { key } = ev;
  const listKeys = ctx.tab === 'tasks' && !ctx.selectedTask;
  switch (key) {
    case 'Escape':
      if (ctx.helpOpen) ctx.setHelpOpen(false);
      else if (ctx.selectedTask) ctx.closeTaskPage();
      else return false;
      return true;
    case '?':
      ctx.setHelpOpen(!ctx.helpOpen);
      return true;
    case 'n':
      ctx.startNewTask();
      return true;
    case 'j':
    case 'ArrowDown':
      if (!listKeys || ctx.rows.length === 0) return false;
      ctx.setFocusIndex(Math.min(ctx.rows.length - 1, ctx.focusIndex + 1));
      return true;
    case 'k':
    case 'ArrowUp':
      if (!listKeys || ctx.rows.length === 0) return false;
      ctx.setFocusIndex(Math.max(0, Math.min(ctx.rows.length - 1, ctx.focusIndex - 1)));
      return true;
    case 'Enter': {
      const row = listKeys && ctx.focusIndex >= 0 ? ctx.rows[ctx.focusIndex] : undefined;
      if (!row) return false;
      ctx.openTask(row);
      return true;
    }
    case '1':
    case '2':
    case '3':
    case '4':
      ctx.switchTab(TABS[Number(key) - 1].id);
      return true;
    case 'r':
      if (!ctx.selectedTask) return false;
      ctx.askRunNow(ctx.selectedTask.id);
      return true;
  }
  if (Object.hasOwn(FILTER_KEYS, key)) {
    if (!listKeys) return false;
    ctx.setFilter(FILTER_KEYS[key]);
    ctx.setFocusIndex(-1);
    return true;
  }
  if (Object.hasOwn(STATUS_KEYS, key)) {
    if (!ctx.selectedTask) return false;
    ctx.changeStatus(ctx.selectedTask.id, STATUS_KEYS[key]);
    return true;
  }
  return false;
}

export function handleFrameKey(ev: KeyEventLike, ctx: KeyContext): void {
  // The tour listens ahead of everything and keeps keys to itself.
  if (ctx.tourOpen) return;
  if ((ev.metaKey || ev.ctrlKey) && ev.key === 'Enter') {
    const submit = ctx.submitTarget();
    if (submit) {
      ev.preventDefault();
      submit.click();
      return;
    }
  }
  if (ctx.dialogOpen || isTextEntry(ctx.activeElement) || ownsKey(ctx.activeElement, ev.key)) return;
  // Browser and system shortcuts (Cmd+R, Ctrl+C ...) are not ours.
  if (ev.metaKey || ev.ctrlKey || ev.altKey) return;
  if (act(ev, ctx)) ev.preventDefault();
}
