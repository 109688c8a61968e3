import { StrictMode } from 'react';
import { renderToString } from 'react-dom/server';
import { hydrateRoot } from 'react-dom/client';
import { act } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import App from './App';
import { flush } from './test/fakeApi';
import { frameApi } from './frame/testFixture';

const app = () => (
  <StrictMode>
    <App />
  </StrictMode>
);

describe('hydrating the prerendered frame', () => {
  it('matches the markup: no mismatch, no error', async () => {
    const container = document.createElement('div');
    container.innerHTML = renderToString(app());
    document.body.append(container);
    const burnBar = container.querySelector('.burn-bar');
    frameApi();
    const errors = vi.spyOn(console, 'error');
    const recoverable = vi.fn();
    let root: ReturnType<typeof hydrateRoot> | undefined;
    await act(async () => {
      root = hydrateRoot(container, app(), { onRecoverableError: recoverable });
      await flush();
    });
    expect(recoverable).not.toHaveBeenCalled();
    expect(errors).not.toHaveBeenCalled();
    // the server's nodes were adopted, not replaced
    expect(container.querySelector('.burn-bar')).toBe(burnBar);
    act(() => root?.unmount());
    container.remove();
    errors.mockRestore();
  });
});
