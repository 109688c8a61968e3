import { act, renderHook, type RenderHookResult } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VoiceStatus } from '../api/types';
import { fakeApi, flush, resolves } from '../test/fakeApi';
import { useVoiceStatus } from './useVoiceStatus';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

// The dialog's own tests cover the states and the polling while it stays
// mounted; these cover the ways polling ends that the dialog never shows.
describe('useVoiceStatus polling', () => {
  type Hook = RenderHookResult<ReturnType<typeof useVoiceStatus>, { open: boolean }>;
  it.each<[string, (hook: Hook) => Promise<number>]>([
    [
      'unmounting stops it',
      async (hook) => {
        hook.unmount();
        return 0;
      },
    ],
    [
      'closing and opening again reads once and does not poll again',
      async (hook) => {
        hook.rerender({ open: false });
        hook.rerender({ open: true });
        await act(flush);
        return 1;
      },
    ],
  ])('%s', async (_, end) => {
    const api = fakeApi({
      voiceStatus: resolves<VoiceStatus>({ state: 'installing' }),
      voiceInstall: resolves<VoiceStatus>({ state: 'installing' }),
    });
    const hook = renderHook(({ open }) => useVoiceStatus(open, 'idle'), { initialProps: { open: true } });
    await act(flush);
    await act(() => hook.result.current.install());
    await advance(2000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(2);
    const reads = await end(hook);
    await advance(10_000);
    expect(api.voiceStatus).toHaveBeenCalledTimes(2 + reads);
  });
});
