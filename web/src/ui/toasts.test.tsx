import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { ToastStack } from './ToastStack';
import { ToastStore, showError, showInfo, showSuccess } from './toasts';

const titles = () => ToastStore.getState().toasts.map((t) => t.title);

beforeEach(() => {
  vi.useFakeTimers();
  ToastStore.getState().clear();
});

afterEach(() => {
  ToastStore.getState().clear();
  vi.useRealTimers();
});

describe('ToastStore', () => {
  // First in the file on purpose: ids start at 1 for the page's first toast.
  it('numbers toasts from 1 upwards and merges identical ones into the first', () => {
    const first = showError('Couldn’t save', 'disk full');
    expect(first).toBe(1);
    expect(showError('Couldn’t save', 'disk full')).toBe(first);
    expect(showError('Couldn’t save', 'disk full')).toBe(first);
    expect(showError('Couldn’t save', 'other cause')).toBe(first + 1);
    expect(showInfo('Couldn’t save', 'disk full')).toBe(first + 2);
    expect(showError('Couldn’t save')).toBe(first + 3);
    expect(ToastStore.getState().toasts.map((t) => [t.kind, t.message, t.count])).toEqual([
      ['error', 'disk full', 3],
      ['error', 'other cause', 1],
      ['info', 'disk full', 1],
      ['error', undefined, 1],
    ]);
  });

  it('keeps error toasts until dismissed', () => {
    const id = showError('Run failed');
    vi.advanceTimersByTime(60 * 60 * 1000);
    expect(titles()).toEqual(['Run failed']);
    ToastStore.getState().dismiss(id);
    expect(titles()).toEqual([]);
  });

  it('keeps the four newest and removes each success 3 s after it was shown', () => {
    for (let i = 1; i <= 5; i++) {
      showSuccess(`saved ${i}`);
      vi.advanceTimersByTime(500);
    }
    // The oldest went out with its timer: four toasts, four timers.
    expect(titles()).toEqual(['saved 2', 'saved 3', 'saved 4', 'saved 5']);
    expect(vi.getTimerCount()).toBe(4);
    // "saved 2" was shown at 500 ms; the clock now stands at 2500 ms.
    vi.advanceTimersByTime(999);
    expect(titles()).toEqual(['saved 2', 'saved 3', 'saved 4', 'saved 5']);
    vi.advanceTimersByTime(1);
    expect(titles()).toEqual(['saved 3', 'saved 4', 'saved 5']);
    vi.advanceTimersByTime(1500);
    expect(titles()).toEqual([]);
  });

  it.each([
    ['success', showSuccess, 2000, 3000],
    ['info', showInfo, 4000, 5000],
  ])('keeps a repeated %s toast its full time after the last repeat', (_kind, show, repeatAt, duration) => {
    show('Copied');
    vi.advanceTimersByTime(repeatAt);
    show('Copied');
    vi.advanceTimersByTime(duration - 1);
    expect(ToastStore.getState().toasts).toMatchObject([{ title: 'Copied', count: 2 }]);
    vi.advanceTimersByTime(1);
    expect(titles()).toEqual([]);
  });

  it('cancels every timer on clear', () => {
    showSuccess('a');
    showInfo('b');
    showError('c');
    ToastStore.getState().clear();
    expect(titles()).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('ToastStack', () => {
  it('shows each toast with its label, role, count and message, oldest first', () => {
    render(<ToastStack />);
    act(() => {
      showSuccess('Task created', 'QL7');
      showInfo('Recording…');
      showError('Couldn’t change status of QL7', 'API error 409: conflict\nretry later');
      showError('Couldn’t change status of QL7', 'API error 409: conflict\nretry later');
    });

    const items = [...screen.getAllByRole('status'), ...screen.getAllByRole('alert')];
    expect(items.map((el) => el.querySelector('.toast__title')?.textContent)).toEqual([
      'Task created',
      'Recording…',
      'Couldn’t change status of QL7',
    ]);
    const [done, note, error] = items as [HTMLElement, HTMLElement, HTMLElement];
    expect(within(done).getByText('Done')).toBeTruthy();
    expect(within(done).getByText('QL7')).toBeTruthy();
    expect(within(note).getByText('Note')).toBeTruthy();
    expect(within(error).getByText('Error')).toBeTruthy();
    expect(within(error).getByText('×2')).toBeTruthy();
    expect(done.textContent).not.toContain('×1');
    expect(error.querySelector('.toast__message')?.textContent).toBe('API error 409: conflict\nretry later');
  });

  it('dismisses a toast from its button and keeps daemon text as text', () => {
    render(<ToastStack />);
    act(() => {
      showError('<img src=x onerror=alert(1)>');
    });
    expect(document.querySelector('.toast img')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss notification: <img src=x onerror=alert(1)>' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
