import { render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { HumanRequest } from '../../../api/types';
import { RequestStore } from '../../../stores';
import { fakeApi, makeRequest } from '../../../test/fakeApi';
import { RequestBody } from './RequestBody';
import { RequestPanel } from './RequestPanel';

beforeEach(() => {
  fakeApi();
});

const headlines = () => [...document.querySelectorAll('.request-item__headline')].map((h) => h.textContent);

describe('RequestPanel', () => {
  it('shows nothing without pending requests of its task', () => {
    RequestStore.setState({ pending: [makeRequest({ id: 1, task_id: 9 })] });
    const { container } = render(<RequestPanel taskId={4} waiting />);
    expect(container.innerHTML).toBe('');
  });

  it('lists the live one first under a heading with the count', () => {
    RequestStore.setState({
      pending: [
        makeRequest({ id: 1, task_id: 4, kind: 'question', title: 'Older *question*', created_at: '2026-01-05T08:00:00Z' }),
        makeRequest({ id: 2, task_id: 9, title: 'Another task' }),
        makeRequest({ id: 3, task_id: 4, kind: 'demo', title: 'Try the form', live: true, created_at: '2026-01-05T09:00:00Z' }),
        makeRequest({ id: 4, task_id: 4, kind: 'capture_approval', title: '', created_at: '2026-01-05T10:00:00Z' }),
      ],
    });
    const { rerender } = render(<RequestPanel taskId={4} waiting />);
    expect(screen.getByRole('heading').textContent).toBe('Waiting for you (3)');
    expect(headlines()).toEqual(['Demo: Try the formLIVE', 'Older question', 'Capture: Screen capture approval']);
    expect([...document.querySelectorAll('.request-live')].map((m) => m.textContent)).toEqual(['LIVE']);
    // Each item carries its controls: capture approvals buttons, the rest a reply box.
    const items = [...document.querySelectorAll<HTMLElement>('.request-item')];
    expect(within(items[0]).getByRole('button', { name: 'Submit' })).toBeTruthy();
    expect(within(items[1]).getByRole('button', { name: 'Reply' })).toBeTruthy();
    expect(within(items[2]).getByRole('button', { name: 'Approve' })).toBeTruthy();

    rerender(<RequestPanel taskId={4} waiting={false} />);
    expect(screen.getByRole('heading').textContent).toBe('Needs attention (3)');
  });
});

describe('RequestBody', () => {
  const demo = (body: unknown, fields: Partial<HumanRequest> = {}) =>
    makeRequest({ id: 7, task_id: 4, kind: 'demo', body: typeof body === 'string' ? body : JSON.stringify(body), ...fields });
  const commands = () => document.querySelector('.request-brief__commands')?.textContent;

  it('shows a whole brief: numbered markdown steps, the link, expected, look for and how to bring it up', async () => {
    render(
      <RequestBody
        request={demo({
          steps: ['Open **tasks**', ' ', 'Click `New`'],
          url: 'https://app.test/tasks',
          expected: 'A *form*',
          look_for: 'the draft',
          revival_steps: { cwd: '/work/app', command: 'npm run dev', port: '5173' },
        })}
      />,
    );
    const steps = [...document.querySelectorAll('.request-brief__step')];
    expect(steps.map((s) => s.querySelector('.request-brief__number')?.textContent)).toEqual(['01', '02']);
    // Steps are markdown.
    expect((await screen.findByText('tasks')).tagName).toBe('STRONG');
    expect((await screen.findByText('New')).tagName).toBe('CODE');
    const link = screen.getByRole('link', { name: 'https://app.test/tasks ↗' });
    expect([link.getAttribute('href'), link.getAttribute('target'), link.getAttribute('rel')]).toEqual([
      'https://app.test/tasks',
      '_blank',
      'noopener noreferrer',
    ]);
    expect(link.parentElement?.textContent).toBe('URL https://app.test/tasks ↗');
    expect((await screen.findByText('form')).tagName).toBe('EM');
    expect(screen.getByText('Expected')).toBeTruthy();
    expect(screen.getByText('Look for')).toBeTruthy();
    expect(await screen.findByText('the draft')).toBeTruthy();
    expect(screen.getByText('Bring it up')).toBeTruthy();
    expect(commands()).toBe('cd /work/app\nnpm run dev\n# → http://localhost:5173');
    expect(screen.getByRole('button', { name: 'Submit' })).toBeTruthy();
  });

  it('gives steps, a folder and a port without a command a two-line "Bring it up"', () => {
    render(<RequestBody request={demo({ steps: ['Look'], revival_steps: { cwd: '/srv', port: 8080 } })} />);
    expect(document.querySelectorAll('.request-brief__step')).toHaveLength(1);
    expect(commands()).toBe('cd /srv\n# → http://localhost:8080');
  });

  it('leaves a port of 0 out and an address that is not http(s) as text', () => {
    render(<RequestBody request={demo({ url: 'file:///tmp/x.html', revival_steps: { command: 'make run', port: 0 } })} />);
    expect(commands()).toBe('make run');
    expect(screen.queryByRole('link')).toBeNull();
    expect(screen.getByText('file:///tmp/x.html').tagName).toBe('SPAN');
    expect(screen.queryByText(/↗/)).toBeNull();
  });

  it.each([
    ['an empty object', '{}', '{}'],
    ['not JSON', 'Try *it* now', 'it'],
  ])('shows a demo body that is %s as markdown', async (_name, body, shown) => {
    render(<RequestBody request={demo(body, { title: 'Check it' })} />);
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(document.querySelector('.request-brief')).toBeNull();
    expect(document.querySelector('.request-body__markdown.prose-comment')).toBeTruthy();
  });

  it('shows no markdown for a blank body, and approval buttons for a capture', () => {
    render(<RequestBody request={makeRequest({ id: 8, task_id: 4, kind: 'capture_approval', body: '  ' })} />);
    expect(document.querySelector('.prose-comment')).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Approve', 'Approve all for run', 'Deny']);
    expect(screen.queryByRole('textbox')).toBeNull();
  });
});
