import { useEffect, useState } from 'react';
import type { AnchorRect } from './placement';

export const MAX_LOOKUPS = 31;

function measure(el: Element): AnchorRect {
  const r = el.getBoundingClientRect();
  return { top: r.top, left: r.left, bottom: r.bottom, width: r.width, height: r.height };
}

// Anchor names are our own fixed words, safe inside the selector.
function find(anchor: string): Element | null {
  return document.querySelector(`[data-tour="${anchor}"]`);
}

// Sections above an anchor (Needs You, the review queue) can push it out of
// the window, and a step must outline what the user can see: one that fits is
// scrolled fully into view, as little as it takes; a taller one so that its
// top shows in the upper half of the window. An anchor already shown so is
// left where it is.
function reveal(el: Element): void {
  const r = el.getBoundingClientRect();
  const winH = window.innerHeight;
  if (r.height <= winH) {
    if (r.top < 0 || r.bottom > winH) el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  } else if (r.top < 0 || r.top > winH / 2) {
    el.scrollIntoView({ block: 'start', inline: 'nearest' });
  }
}

// The anchor's rectangle in window coordinates, or null while it is not (yet) found.
// The element may appear a few frames late (the frame has just switched tabs), so it is
// looked up once per animation frame, a bounded number of times; once found it is
// revealed as above.
export function useAnchorRect(anchor: string | undefined): AnchorRect | null {
  const [found, setFound] = useState<{ anchor: string; rect: AnchorRect } | null>(null);

  useEffect(() => {
    if (!anchor) return;
    let el: Element | null = null;
    let frame = 0;
    let lookups = 0;
    const update = () => {
      if (!el || !el.isConnected) el = find(anchor);
      if (el) setFound({ anchor, rect: measure(el) });
    };
    const look = () => {
      lookups += 1;
      el = find(anchor);
      if (el) {
        reveal(el);
        setFound({ anchor, rect: measure(el) });
        window.addEventListener('resize', update);
        // Capture: scrolls inside panels do not bubble.
        document.addEventListener('scroll', update, true);
      } else if (lookups < MAX_LOOKUPS) {
        frame = requestAnimationFrame(look);
      }
    };
    frame = requestAnimationFrame(look);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('resize', update);
      document.removeEventListener('scroll', update, true);
    };
  }, [anchor]);

  // A rectangle measured for another step's anchor is never shown.
  return anchor && found?.anchor === anchor ? found.rect : null;
}
