import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FIRST_ROWS, ROWS_PER_FRAME, useRevealedCount } from './revealRows';

describe('useRevealedCount', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const frame = () => act(() => vi.advanceTimersToNextFrame());

  it('shows a short list whole at once', () => {
    const { result } = renderHook(() => useRevealedCount(12, 'active'));
    expect(result.current).toBe(12);
  });

  it('adds the rows below the first screen a batch per frame, then follows the list whole', () => {
    const { result, rerender } = renderHook(({ n, view }) => useRevealedCount(n, view), { initialProps: { n: 1000, view: 'active' } });
    expect(result.current).toBe(FIRST_ROWS);
    frame();
    expect(result.current).toBe(FIRST_ROWS + ROWS_PER_FRAME);
    for (let i = 0; i < 10; i++) frame();
    expect(result.current).toBe(1000);
    // Tasks arriving later are drawn at once, and a shorter list is not padded.
    rerender({ n: 1200, view: 'active' });
    expect(result.current).toBe(1200);
    rerender({ n: 3, view: 'active' });
    expect(result.current).toBe(3);
  });

  it('reveals a long list that arrives after an empty first render', () => {
    const { result, rerender } = renderHook(({ n, view }) => useRevealedCount(n, view), {
      initialProps: { n: 0, view: 'active' },
    });
    expect(result.current).toBe(0);
    frame();
    rerender({ n: 1000, view: 'active' });
    expect(result.current).toBe(FIRST_ROWS);
  });

  it('stops revealing when the list shrinks below what is shown', () => {
    const { result, rerender } = renderHook(({ n, view }) => useRevealedCount(n, view), { initialProps: { n: 500, view: 'active' } });
    rerender({ n: 40, view: 'active' });
    expect(result.current).toBe(40);
    frame();
    rerender({ n: 700, view: 'active' });
    expect(result.current).toBe(700);
  });

  it('starts from the first screen again when the filter changes', () => {
    const { result, rerender } = renderHook(({ n, view }) => useRevealedCount(n, view), {
      initialProps: { n: 100, view: 'active' },
    });
    frame();
    expect(result.current).toBe(100);
    rerender({ n: 1000, view: 'all' });
    expect(result.current).toBe(FIRST_ROWS);
    for (let i = 0; i < 7; i++) frame();
    expect(result.current).toBe(1000);
  });
});
