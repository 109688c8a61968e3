// The page-wide stack of open dialogs, in the order they opened. Escape goes
// to the top entry only; the frame's key handler stands aside while any is open.

export type DialogEntry = symbol;

const stack: DialogEntry[] = [];
let savedOverflow: string | null = null;
const watchers = new Set<() => void>();

/** Calls back whenever a dialog opens or closes; returns the removal. */
export function subscribeDialogs(onChange: () => void): () => void {
  watchers.add(onChange);
  return () => watchers.delete(onChange);
}

function changed(): void {
  for (const w of [...watchers]) w();
}

export function createDialogEntry(): DialogEntry {
  return Symbol('dialog');
}

/** Adds the entry on top (once). The first open dialog stops the page behind from scrolling. */
export function pushDialog(entry: DialogEntry): void {
  if (stack.includes(entry)) return;
  if (stack.length === 0 && typeof document !== 'undefined') {
    savedOverflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
  }
  stack.push(entry);
  changed();
}

/** Removes the entry wherever it is; the last one out restores the page's overflow. */
export function removeDialog(entry: DialogEntry): void {
  const at = stack.indexOf(entry);
  if (at < 0) return;
  stack.splice(at, 1);
  if (stack.length === 0 && typeof document !== 'undefined') {
    document.body.style.overflow = savedOverflow ?? '';
    savedOverflow = null;
  }
  changed();
}

export function isTopDialog(entry: DialogEntry): boolean {
  return stack.length > 0 && stack[stack.length - 1] === entry;
}

export function openDialogCount(): number {
  return stack.length;
}

// Keys typed while a dialog's code is still loading belong to that dialog:
// they are held back from the page and handed to the field it focuses when
// it opens (an Escape among them closes it again).
export interface HeldKeys {
  text: string;
  escape: boolean;
}

let held: HeldKeys | null = null;
let holding = 0;

function onHeldKey(ev: KeyboardEvent): void {
  if (ev.ctrlKey || ev.metaKey || ev.altKey || !held) return;
  if (ev.key === 'Escape') held.escape = true;
  else if (ev.key === 'Backspace') held.text = held.text.slice(0, -1);
  else if (ev.key.length === 1) held.text += ev.key;
  else if (ev.key !== 'Tab' && ev.key !== 'Enter') return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
}

/** Holds the page's keys until the returned release; what was held waits for takeHeldKeys until the task ends. */
export function holdKeys(): () => void {
  if (holding++ === 0) {
    held = { text: '', escape: false };
    window.addEventListener('keydown', onHeldKey, true);
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--holding > 0) return;
    window.removeEventListener('keydown', onHeldKey, true);
    // The dialog that was loading opens in the same commit, or never takes them.
    const kept = held;
    setTimeout(() => {
      if (held === kept && holding === 0) held = null;
    }, 0);
  };
}

/** What was typed while a dialog loaded, once; null when nothing was held. */
export function takeHeldKeys(): HeldKeys | null {
  if (holding > 0) return null;
  const keys = held;
  held = null;
  return keys;
}
