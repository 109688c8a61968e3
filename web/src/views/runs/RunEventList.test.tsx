import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import type { RunLogEvent } from '../../api/types';
import { RunEventList } from './RunEventList';

const rowTexts = () => [...document.querySelectorAll('.run-event')].map((r) => r.textContent);

describe('RunEventList rows', () => {
  it('shows "No events recorded" for an empty list', () => {
    render(<RunEventList events={[]} search="" />);
    expect(screen.getByText('No events recorded')).toBeTruthy();
  });

  it.each<[string, RunLogEvent, string | null]>([
    ['init', { type: 'init', session_id: 's' }, null],
    ['assistant text', { type: 'assistant_text', text: 'Looking at it' }, '💬Looking at it'],
    ['tool use', { type: 'tool_use', tool_name: 'Bash', input_summary: 'ls -la' }, 'Bashls -la'],
    ['tool use without a name', { type: 'tool_use' }, 'tool'],
    ['tool result', { type: 'tool_result', output: 'ok' }, '→ok'],
    ['full result', { type: 'result', cost_usd: 0.5, num_turns: 3, duration: 65_000 }, '$0.50003 turns1m 5s'],
    ['result with zero cost', { type: 'result', cost_usd: 0 }, '$0.0000'],
    ['empty result', { type: 'result' }, ''],
    ['failed empty result', { type: 'result', is_error: true }, 'error'],
    ['rate limit', { type: 'rate_limit', message: 'limit until 3pm' }, '⚠limit until 3pm'],
    ['rate limit without a message', { type: 'rate_limit' }, '⚠Rate limited'],
    ['unknown with raw', { type: 'mystery', raw: '{"x":1}' }, '?{"x":1}'],
    ['unknown without raw', { type: 'mystery' }, '?{"type":"mystery"}'],
  ])('%s', (_name, event, text) => {
    render(<RunEventList events={[event]} search="" />);
    expect(rowTexts()).toEqual(text === null ? [] : [text]);
  });

  it('titles the signs and marks an errored result with the failed badge', () => {
    render(
      <RunEventList
        events={[
          { type: 'assistant_text', text: 'a' },
          { type: 'tool_result', output: 'b' },
          { type: 'rate_limit' },
          { type: 'result', is_error: true },
        ]}
        search=""
      />,
    );
    expect(screen.getByTitle('Assistant').textContent).toBe('💬');
    expect(screen.getByTitle('Result').textContent).toBe('→');
    expect(screen.getByTitle('Rate limit').textContent).toBe('⚠');
    expect(document.querySelector('.run-event--result .badge')?.textContent).toBe('error');
  });
});

describe('RunEventList collapsible text', () => {
  it.each<[string, (text: string) => RunLogEvent, number]>([
    ['assistant text', (text) => ({ type: 'assistant_text', text }), 500],
    ['tool result', (output) => ({ type: 'tool_result', output }), 300],
    ['unknown line', (raw) => ({ type: 'other', raw }), 200],
  ])('cuts %s at %i characters and expands to the whole', async (_name, make, limit) => {
    const user = userEvent.setup();
    const long = `${'x'.repeat(limit - 1)}yZ`;
    const { unmount } = render(<RunEventList events={[make(long)]} search="" />);
    const text = () => document.querySelector('.collapsible-text')?.firstChild?.textContent;
    expect(text()).toBe(`${'x'.repeat(limit - 1)}y...`);
    await user.click(screen.getByRole('button', { name: 'expand' }));
    expect(text()).toBe(long);
    await user.click(screen.getByRole('button', { name: 'collapse' }));
    expect(text()).toBe(`${'x'.repeat(limit - 1)}y...`);
    unmount();

    // Exactly at the limit: whole, and nothing to expand.
    render(<RunEventList events={[make('x'.repeat(limit))]} search="" />);
    expect(text()).toBe('x'.repeat(limit));
    expect(screen.queryByRole('button', { name: 'expand' })).toBeNull();
  });

  it('never cuts a tool input summary', () => {
    const summary = 's'.repeat(2000);
    render(<RunEventList events={[{ type: 'tool_use', tool_name: 'Read', input_summary: summary }]} search="" />);
    expect(document.querySelector('.run-event__summary')?.textContent).toBe(summary);
  });
});

describe('RunEventList tool details', () => {
  it('toggles input_full pretty-printed with two spaces in a pre, as text', async () => {
    const user = userEvent.setup();
    const input = { command: '<b>rm</b> -rf build', options: { cwd: '/w' } };
    render(<RunEventList events={[{ type: 'tool_use', tool_name: 'Bash', input_full: input }]} search="" />);
    expect(document.querySelector('pre')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'show details' }));
    const pre = document.querySelector('pre.run-event__input');
    expect(pre?.textContent).toBe(JSON.stringify(input, null, 2));
    expect(pre?.querySelector('b')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'hide details' }));
    expect(document.querySelector('pre')).toBeNull();
  });

  it('offers no details without input_full', () => {
    render(<RunEventList events={[{ type: 'tool_use', tool_name: 'Bash', input_summary: 'x' }]} search="" />);
    expect(screen.queryByRole('button', { name: 'show details' })).toBeNull();
  });
});

describe('RunEventList search', () => {
  it('highlights literal matches in every row and hides none', () => {
    render(
      <RunEventList
        events={[
          { type: 'assistant_text', text: 'read A.B now' },
          { type: 'tool_use', tool_name: 'a.b-tool', input_summary: 'path a.b' },
          { type: 'tool_result', output: 'axb only' },
          { type: 'rate_limit', message: 'A.b' },
        ]}
        search="a.b"
      />,
    );
    expect(document.querySelectorAll('.run-event')).toHaveLength(4);
    expect([...document.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['A.B', 'a.b', 'a.b', 'A.b']);
  });
});
