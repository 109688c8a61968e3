import { useEffect, useRef } from 'react';
import { useElementWidth } from './elementWidth';

export type DrawFn = (ctx: CanvasRenderingContext2D, width: number, height: number) => void;

// Redraws on width, height or draw-function changes only; a pixel-ratio
// change alone (a window moved to another screen) waits for the next one.
export function CanvasChart({ height, draw }: { height: number; draw: DrawFn }) {
  const [ref, measured] = useElementWidth<HTMLDivElement>();
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const el = canvas.current;
    const w = Math.floor(measured);
    const h = Math.floor(height);
    if (!el || w <= 0 || h <= 0) return;
    const ratio = window.devicePixelRatio || 1;
    // Assigning the width resets the backing store and the transform, so
    // every draw starts clean even when the size did not change.
    el.width = Math.round(w * ratio);
    el.height = Math.round(h * ratio);
    el.style.width = `${w}px`;
    el.style.height = `${h}px`;
    const ctx = el.getContext('2d');
    if (!ctx) return;
    ctx.scale(ratio, ratio);
    ctx.clearRect(0, 0, w, h);
    draw(ctx, w, h);
  }, [measured, height, draw]);

  return (
    <div ref={ref} className="chart-canvas" style={{ height }}>
      <canvas ref={canvas} className="chart-canvas__canvas" />
    </div>
  );
}
