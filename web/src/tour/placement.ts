export const CARD_WIDTH = 380;
export const DEFAULT_CARD_HEIGHT = 240;
const EDGE = 12;
const PAD = 6; // the outline frame's margin around the anchor
const GAP = 14;

export interface AnchorRect {
  top: number;
  left: number;
  bottom: number;
  width: number;
  height: number;
}

// Below the outlined element when it fits, else above it, else pinned to the bottom edge;
// always inside the window.
export function placeCard(
  rect: Pick<AnchorRect, 'top' | 'left' | 'bottom'>,
  cardHeight: number,
  winW: number,
  winH: number,
): { top: number; left: number } {
  const below = rect.bottom + PAD;
  const above = rect.top - PAD;
  const need = cardHeight + GAP + EDGE;
  let top: number;
  if (winH - below >= need) top = below + GAP;
  else if (above >= need) top = above - GAP - cardHeight;
  else top = Math.max(EDGE, winH - cardHeight - EDGE);
  // An anchor partly outside the window (taller than it, or not scrolled to)
  // must not take the card out with it.
  top = Math.min(Math.max(top, EDGE), Math.max(EDGE, winH - cardHeight - EDGE));
  const left = Math.min(Math.max(rect.left, EDGE), Math.max(EDGE, winW - CARD_WIDTH - EDGE));
  return { top, left };
}
