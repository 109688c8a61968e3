import { startTransition, useEffect, useState } from 'react';

// A long list's first screen is drawn at once and the rows below it are added
// a batch per frame as a transition, so a thousand tasks never hold up the
// first paint or a keystroke. Once the whole of a list with rows has been
// shown, it follows the list whole until `view` (the filter) changes; an
// empty list (the tasks not loaded yet) does not count.
export const FIRST_ROWS = 60;
export const ROWS_PER_FRAME = 150;

interface Reveal {
  view: string;
  count: number;
  done: boolean;
}

export function useRevealedCount(total: number, view: string): number {
  const fresh = (): Reveal => ({ view, count: FIRST_ROWS, done: total > 0 && total <= FIRST_ROWS });
  const [reveal, setReveal] = useState<Reveal>(fresh);
  let current = reveal;
  if (reveal.view !== view) {
    current = fresh();
    setReveal(current);
  } else if (!reveal.done && total > 0 && reveal.count >= total) {
    current = { ...reveal, done: true };
    setReveal(current);
  }

  const pending = !current.done && current.count < total;
  useEffect(() => {
    if (!pending) return;
    const frame = requestAnimationFrame(() => {
      startTransition(() => setReveal((r) => (r.view === view ? { ...r, count: r.count + ROWS_PER_FRAME } : r)));
    });
    return () => cancelAnimationFrame(frame);
  }, [pending, view, current.count]);

  return current.done ? total : Math.min(current.count, total);
}
