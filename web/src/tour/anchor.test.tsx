import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAnchorRect } from './anchor';

let frames = 0;
let step: () => void;

beforeEach(() => {
  frames = 0;
  // One animation frame per call to step().
  const queue: FrameRequestCallback[] = [];
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
    queue.push(cb);
    return queue.length;
  });
  vi.stubGlobal('cancelAnimationFrame', () => {
    queue.length = 0;
  });
  step = () =>
    act(() => {
      const due = queue.splice(0);
      frames += due.length;
      due.forEach((cb) => cb(0));
    });
});

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.replaceChildren();
});

function anchor(name: string, rect: { x: number; y: number; width: number; height: number }) {
  const el = document.createElement('div');
  el.setAttribute('data-tour', name);
  const box = vi.spyOn(el, 'getBoundingClientRect').mockReturnValue(DOMRect.fromRect(rect));
  return { el, box };
}

describe('useAnchorRect', () => {
  it('looks once per frame, at most 31 times, and gives up without a rectangle', () => {
    const { result } = renderHook(() => useAnchorRect('burn-bar'));
    for (let i = 0; i < 50; i++) step();
    expect(frames).toBe(31);
    expect(result.current).toBeNull();
  });

  it('finds an anchor that appears a few frames late', () => {
    const { result } = renderHook(() => useAnchorRect('tabs'));
    step();
    step();
    expect(result.current).toBeNull();
    document.body.append(anchor('tabs', { x: 10, y: 20, width: 100, height: 30 }).el);
    step();
    expect(result.current).toMatchObject({ top: 20, left: 10, bottom: 50, width: 100, height: 30 });
    expect(frames).toBe(3);
  });

  it('measures again on resize and on a scroll inside any panel', () => {
    const { el, box } = anchor('task-list', { x: 0, y: 100, width: 50, height: 50 });
    const panel = document.createElement('div');
    document.body.append(panel, el);
    const { result } = renderHook(() => useAnchorRect('task-list'));
    step();
    expect(result.current?.top).toBe(100);
    box.mockReturnValue(DOMRect.fromRect({ x: 0, y: 60, width: 50, height: 50 }));
    act(() => void panel.dispatchEvent(new Event('scroll')));
    expect(result.current?.top).toBe(60);
    box.mockReturnValue(DOMRect.fromRect({ x: 0, y: 30, width: 50, height: 50 }));
    act(() => void window.dispatchEvent(new Event('resize')));
    expect(result.current?.top).toBe(30);
  });

  // jsdom's window is 768 px high.
  it.each<[string, { y: number; height: number }, ScrollIntoViewOptions | null]>([
    ['in view', { y: 300, height: 100 }, null],
    ['below the window', { y: 900, height: 40 }, { block: 'nearest', inline: 'nearest' }],
    ['cut by the bottom edge', { y: 700, height: 100 }, { block: 'nearest', inline: 'nearest' }],
    ['above the window', { y: -200, height: 40 }, { block: 'nearest', inline: 'nearest' }],
    ['taller than the window, its top in the upper half', { y: 200, height: 2000 }, null],
    ['taller than the window, its top in the lower half', { y: 600, height: 2000 }, { block: 'start', inline: 'nearest' }],
    ['taller than the window, its top below it', { y: 1000, height: 2000 }, { block: 'start', inline: 'nearest' }],
    ['taller than the window, its top above it', { y: -300, height: 2000 }, { block: 'start', inline: 'nearest' }],
  ])('reveals an anchor %s as little as it takes', (_, box, scrolled) => {
    const { el } = anchor('add-task', { x: 0, ...box, width: 50 });
    const scroll = vi.fn();
    el.scrollIntoView = scroll;
    document.body.append(el);
    const { result } = renderHook(() => useAnchorRect('add-task'));
    step();
    expect(scroll.mock.calls).toEqual(scrolled ? [[scrolled]] : []);
    expect(result.current).not.toBeNull();
  });

  it('never shows the rectangle of the previous anchor', () => {
    document.body.append(anchor('burn-bar', { x: 0, y: 10, width: 50, height: 50 }).el);
    const { result, rerender } = renderHook(({ name }) => useAnchorRect(name), {
      initialProps: { name: 'burn-bar' as string | undefined },
    });
    step();
    expect(result.current?.top).toBe(10);
    rerender({ name: 'tabs' });
    expect(result.current).toBeNull();
    document.body.append(anchor('tabs', { x: 0, y: 200, width: 50, height: 50 }).el);
    step();
    expect(result.current?.top).toBe(200);
    rerender({ name: undefined });
    expect(result.current).toBeNull();
  });
});
