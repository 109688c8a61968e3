import { useCallback, useRef, useState } from 'react';

// A callback ref and the element's width in whole CSS pixels, kept current by
// a resize observer that follows the element it is attached to.
export function useElementWidth<T extends Element>(): [(el: T | null) => void, number] {
  const [width, setWidth] = useState(0);
  const observer = useRef<ResizeObserver | null>(null);
  const ref = useCallback((el: T | null) => {
    observer.current?.disconnect();
    observer.current = null;
    if (!el) return;
    setWidth(Math.floor(el.getBoundingClientRect().width));
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (entry) setWidth(Math.floor(entry.contentRect.width));
    });
    ro.observe(el);
    observer.current = ro;
  }, []);
  return [ref, width];
}
