import { startTransition, useEffect, useState } from 'react';

// A long list's first screen is drawn at once and the rows below it are added
// a batch per frame as a transition, so a thousand tasks never hold up the
// first paint or a keystroke. Once the whole list has been shown, it follows
// the list whole until `view` (the filter) changes.
export const FIRST_ROWS = 60;
export const ROWS_PER_FRAME = 150;

interface Reveal {
  view: string;
  count: number;
  done: boolean;
}

export function useRevealedCount(total: number, view: string): number {
  const [reveal, setReveal] = useState<Reveal>(() => ({ view, count: FIRST_ROWS, done: total <= FIRST_ROWS }));
  let current = reveal;
  if (reveal.view !== view) {
    current = { view, count: FIRST_ROWS, done: total <= FIRST_ROWS };
    setReveal(current);
  } else if (!reveal.done && reveal.count >= total) {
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
