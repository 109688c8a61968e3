// The page-wide stack of open dialogs, in the order they opened. Escape goes
// to the top entry only; the frame's key handler stands aside while any is open.

export type DialogEntry = symbol;

const stack: DialogEntry[] = [];
let savedOverflow: string | null = null;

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
}

export function isTopDialog(entry: DialogEntry): boolean {
  return stack.length > 0 && stack[stack.length - 1] === entry;
}

export function openDialogCount(): number {
  return stack.length;
}
