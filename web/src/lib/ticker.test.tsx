import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { nowTicker } from './ticker';

afterEach(() => {
  vi.useRealTimers();
});

describe('nowTicker', () => {
  it('refreshes the time every interval and stops when unmounted', () => {
    vi.useFakeTimers({ now: Date.UTC(2025, 2, 7, 12, 0, 0) });
    const start = Date.now();
    const { result, unmount } = renderHook(() => nowTicker(1000));
    expect(result.current).toBe(start);

    act(() => vi.advanceTimersByTime(999));
    expect(result.current).toBe(start);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current).toBe(start + 1000);
    act(() => vi.advanceTimersByTime(3000));
    expect(result.current).toBe(start + 4000);

    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
