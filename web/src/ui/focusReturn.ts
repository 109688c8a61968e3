// Where focus goes back to when what held it closes or goes away: the control
// itself, else the task it belonged to (a row, a review card, the task page),
// else the task beside it in the same list. Without this, focus falls to the
// page body and the next Tab starts from the top of the page.

const HOLDER = '[data-task-id]';

export interface FocusSpot {
  el: HTMLElement | null;
  holder: string | null;
  // The ids of the tasks after and before the holder, in that order.
  neighbours: string[];
}

function holderId(el: Element | null): string | null {
  return el?.getAttribute('data-task-id') ?? null;
}

// A list that draws only some of its rows lends what focus needs of the rest:
// a row's neighbours in the list, and a way to draw and focus a row not drawn.
export interface HolderSource {
  /** The ids of the tasks after and before a holder, in that order; null when it is none of this list's. */
  neighbours: (holder: Element) => string[] | null;
  /** True when id is this list's: it gets drawn and focused. */
  reveal: (id: string) => boolean;
}

const sources = new Set<HolderSource>();

export function lendHolders(source: HolderSource): () => void {
  sources.add(source);
  return () => sources.delete(source);
}

function siblingHolder(el: Element, step: 'nextElementSibling' | 'previousElementSibling'): string | null {
  for (let at = el[step]; at; at = at[step]) if (at.matches(HOLDER)) return holderId(at);
  return null;
}

export function spotOf(el: Element | null): FocusSpot {
  const control = el instanceof HTMLElement && el !== el.ownerDocument.body ? el : null;
  const holder = control?.closest(HOLDER) ?? null;
  const id = holderId(holder);
  const lent = holder ? [...sources].map((s) => s.neighbours(holder)).find((n) => n !== null) : undefined;
  const neighbours = lent
    ? lent
    : holder
    ? [siblingHolder(holder, 'nextElementSibling'), siblingHolder(holder, 'previousElementSibling')].filter(
        (id): id is string => id !== null,
      )
    : [];
  return { el: control, holder: id, neighbours };
}

function focusHolder(doc: Document, id: string): boolean {
  const el = doc.querySelector<HTMLElement>(`[data-task-id="${id}"]`);
  if (!el) return [...sources].some((s) => s.reveal(id));
  el.focus();
  return doc.activeElement === el;
}

export function returnFocus(spot: FocusSpot, doc: Document = document): void {
  if (spot.el?.isConnected) {
    spot.el.focus();
    if (doc.activeElement === spot.el) return;
  }
  for (const id of [spot.holder, ...spot.neighbours]) if (id !== null && focusHolder(doc, id)) return;
}

function lost(doc: Document): boolean {
  return doc.activeElement === null || doc.activeElement === doc.body;
}

// When an overlay closes: focus goes back to where it came from, unless the
// user has already put it somewhere else.
export function giveFocusBack(opener: FocusSpot, box: Element | null, doc: Document = document): void {
  const now = doc.activeElement;
  if (lost(doc) || !now?.isConnected || (now && box?.contains(now))) returnFocus(opener, doc);
}

// A focused control that leaves the page (a status move takes its row out of
// the list, the button it pressed is no longer offered) hands focus on. The
// browser blurs it on its way out, while it still stands where it was.
export function installFocusKeeper(doc: Document): () => void {
  const onFocusOut = (ev: FocusEvent) => {
    if (ev.relatedTarget !== null || !(ev.target instanceof Element)) return;
    const target = ev.target;
    const spot = spotOf(target);
    if (spot.holder === null) return;
    setTimeout(() => {
      if (!target.isConnected && lost(doc)) returnFocus(spot, doc);
    }, 0);
  };
  doc.addEventListener('focusout', onFocusOut);
  return () => doc.removeEventListener('focusout', onFocusOut);
}

// Keeps Tab and Shift+Tab inside box; true when it moved focus itself.
export function trapTab(ev: KeyboardEvent, box: HTMLElement): boolean {
  if (ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey) return false;
  const stops = [
    ...box.querySelectorAll<HTMLElement>(
      'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]',
    ),
  ].filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);
  const active = box.ownerDocument.activeElement;
  const inside = active instanceof Node && box.contains(active);
  const first = stops[0];
  const last = stops[stops.length - 1];
  let to: HTMLElement | undefined;
  if (!first) to = box;
  else if (ev.shiftKey && (!inside || active === first || active === box)) to = last;
  else if (!ev.shiftKey && (!inside || active === last)) to = first;
  if (!to) return false;
  ev.preventDefault();
  to.focus();
  return true;
}
