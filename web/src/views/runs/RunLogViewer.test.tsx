import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Run, RunLogEvent } from '../../api/types';
import { RunStore } from '../../stores';
import { fakeApi, flush, makeRun, resolves } from '../../test/fakeApi';
import { RunLogDialog } from './RunLogDialog';
import { RunLogViewer } from './RunLogViewer';

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => {
  vi.useRealTimers();
});

const user = () => userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('RunLogViewer fetching', () => {
  it('re-fetches every 3 s while live, the current mode only, and stops when the dialog closes', async () => {
    const api = fakeApi({ getRunEvents: resolves([]), getRunLog: resolves('') });
    const run = makeRun({ id: 9, task_id: 1, status: 'running' });
    const onClose = vi.fn();
    const view = render(<RunLogDialog run={run} onClose={onClose} />);
    await act(flush);
    expect(api.getRunEvents).toHaveBeenCalledTimes(1);
    expect(api.getRunEvents).toHaveBeenCalledWith(9);
    // The fake clock also follows real time a little, hence the margin.
    await tick(2500);
    expect(api.getRunEvents).toHaveBeenCalledTimes(1);
    await tick(500);
    expect(api.getRunEvents).toHaveBeenCalledTimes(2);
    await tick(6000);
    expect(api.getRunEvents).toHaveBeenCalledTimes(4);
    expect(api.getRunLog).not.toHaveBeenCalled();

    // Switching modes fetches the log at once and restarts the timer on it.
    await user().click(screen.getByRole('switch'));
    await act(flush);
    const events = api.getRunEvents.mock.calls.length;
    expect(api.getRunLog).toHaveBeenCalledTimes(1);
    await tick(3000);
    expect(api.getRunLog).toHaveBeenCalledTimes(2);
    expect(api.getRunEvents).toHaveBeenCalledTimes(events);

    RunStore.setState({ activeRunLog: 'left over', activeRunEvents: [{ type: 'assistant_text', text: 'x' }] });
    view.rerender(<RunLogDialog run={null} onClose={onClose} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(RunStore.getState().activeRunLog).toBe('');
    expect(RunStore.getState().activeRunEvents).toEqual([]);
    await tick(9000);
    expect(api.getRunLog).toHaveBeenCalledTimes(2);
    expect(api.getRunEvents).toHaveBeenCalledTimes(events);
  });

  it.each(['succeeded', 'errored', 'abandoned'])('fetches once and never polls for a %s run', async (status) => {
    const api = fakeApi({ getRunEvents: resolves([]) });
    render(<RunLogDialog run={makeRun({ id: 2, task_id: 1, status })} onClose={() => undefined} />);
    await act(flush);
    await tick(10_000);
    expect(api.getRunEvents).toHaveBeenCalledTimes(1);
  });

  it('stops polling when the run stops being active', async () => {
    const api = fakeApi({ getRunEvents: resolves([]) });
    const run: Run = makeRun({ id: 2, task_id: 1, status: 'running' });
    const view = render(<RunLogDialog run={run} onClose={() => undefined} />);
    await tick(3000);
    const calls = api.getRunEvents.mock.calls.length;
    const ended = { ...run, status: 'succeeded', ended_at: '2026-01-05T10:00:00Z' };
    view.rerender(<RunLogDialog run={ended} onClose={() => undefined} />);
    await act(flush);
    const after = api.getRunEvents.mock.calls.length;
    expect(after - calls).toBeLessThanOrEqual(1);
    await tick(9000);
    expect(api.getRunEvents).toHaveBeenCalledTimes(after);
  });

  it('keeps the shown events when a live re-fetch fails, and takes the next answer', async () => {
    let answer: () => Promise<RunLogEvent[]> = resolves([{ type: 'assistant_text', text: 'first' }]);
    fakeApi({ getRunEvents: () => answer() });
    render(<RunLogViewer runId={3} live />);
    await act(flush);
    expect(screen.getByText('first')).toBeTruthy();
    answer = () => Promise.reject(new TypeError('Failed to fetch'));
    await tick(3000);
    expect(screen.getByText('first')).toBeTruthy();
    answer = resolves([{ type: 'assistant_text', text: 'second' }]);
    await tick(3000);
    expect(screen.getByText('second')).toBeTruthy();
  });

  it('scrolls to the bottom when the content grows, not when it shrinks', async () => {
    fakeApi({ getRunEvents: resolves([]) });
    render(<RunLogViewer runId={3} live={false} />);
    await act(flush);
    const area = document.querySelector('.run-log__area') as HTMLDivElement;
    Object.defineProperty(area, 'scrollHeight', { configurable: true, value: 900 });
    act(() => RunStore.setState({ activeRunEvents: [{ type: 'assistant_text', text: 'a' }] }));
    expect(area.scrollTop).toBe(900);
    area.scrollTop = 100;
    act(() => RunStore.setState({ activeRunEvents: [{ type: 'assistant_text', text: 'b' }] }));
    expect(area.scrollTop).toBe(100);
    act(() =>
      RunStore.setState({
        activeRunEvents: [
          { type: 'assistant_text', text: 'b' },
          { type: 'assistant_text', text: 'c' },
        ],
      }),
    );
    expect(area.scrollTop).toBe(900);
  });
});

describe('RunLogViewer raw mode', () => {
  const LOG = [
    '{"type":"system","subtype":"init","session_id":"abc","cwd":"/w"}',
    'session=0a1b-2c model=claude-opus-5',
    'Reading A.B from disk',
    'axb is not a match',
    'also a.b here',
    '',
  ].join('\n');

  async function showRaw(log: string) {
    fakeApi({ getRunEvents: resolves([]), getRunLog: resolves(log) });
    render(<RunLogViewer runId={1} live={false} />);
    await act(flush);
    await user().click(screen.getByRole('switch'));
    await act(flush);
  }

  it('hides start-up lines and filters literally, any case, marking each occurrence', async () => {
    await showRaw(LOG);
    const pre = () => document.querySelector('.run-log__raw');
    expect(pre()?.textContent).toBe('Reading A.B from disk\naxb is not a match\nalso a.b here');
    await user().type(screen.getByPlaceholderText('Search log...'), 'a.B');
    expect(pre()?.textContent).toBe('Reading A.B from disk\nalso a.b here');
    expect([...document.querySelectorAll('.run-log__raw mark')].map((m) => m.textContent)).toEqual(['A.B', 'a.b']);
  });

  it.each([
    ['an empty log', ''],
    ['only start-up lines', '{"type":"system","session_id":"s"}\nsession=ab model=x\n'],
  ])('shows "No log output" for %s', async (_name, log) => {
    await showRaw(log);
    expect(screen.getByText('No log output')).toBeTruthy();
    expect(document.querySelector('.run-log__raw')).toBeNull();
  });

  it('shows "No log output" when no line holds the search', async () => {
    await showRaw(LOG);
    // Pasted: user-event would read "[" as a key name.
    await user().click(screen.getByPlaceholderText('Search log...'));
    await user().paste('[a-z]+');
    expect(screen.getByText('No log output')).toBeTruthy();
  });

  it('renders markup in the log as text', async () => {
    await showRaw('<img src=x onerror=alert(1)> done\n');
    expect(document.querySelector('.run-log__area img')).toBeNull();
    expect(document.querySelector('.run-log__raw')?.textContent).toBe('<img src=x onerror=alert(1)> done');
  });
});

describe('RunLogDialog', () => {
  it('cancels through the confirmation without refetching the list', async () => {
    const api = fakeApi({ getRunEvents: resolves([]), cancelRun: resolves(undefined) });
    const run = makeRun({ id: 4, task_id: 1, status: 'running', started_at: '' });
    render(<RunLogDialog run={run} onClose={() => undefined} />);
    await act(flush);
    expect(screen.getByRole('dialog', { name: 'Run #4 Log' })).toBeTruthy();
    await user().click(screen.getByRole('button', { name: 'Cancel' }));
    await user().click(screen.getByRole('button', { name: 'Cancel run' }));
    await act(flush);
    expect(api.cancelRun).toHaveBeenCalledWith(4);
    expect(api.listRuns).not.toHaveBeenCalled();
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
  });
});
