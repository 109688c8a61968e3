import { describe, expect, it } from 'vitest';
import type { TaskPR } from '../api/types';
import { prDisplayState, prLabel, prStateColour, prStateText, taskPullRequests } from './prs';
import { isActiveRunStatus, listedTaskLabel } from './labels';

function pr(fields: Partial<TaskPR>): TaskPR {
  return {
    id: 1,
    task_id: 7,
    run_id: 3,
    repo: '',
    branch: 'ql-7',
    pr_url: '',
    worked_in: '',
    created_at: '2025-03-07T09:00:00Z',
    lines_added: 4,
    lines_removed: 1,
    pr_state: '',
    pr_is_draft: false,
    pr_checked_at: '',
    pr_probe_failures: 0,
    ...fields,
  };
}

describe('taskPullRequests', () => {
  const withUrl = pr({ id: 5, pr_url: 'https://github.com/owner/app/pull/42' });
  const withoutUrl = pr({ id: 6 });

  it('keeps only records with an address', () => {
    expect(taskPullRequests({ id: 7, prs: [withoutUrl, withUrl], latest_run_pr_url: 'https://x/pull/1' })).toEqual([
      withUrl,
    ]);
  });

  it('falls back to the newest run address when no record has one', () => {
    expect(taskPullRequests({ id: 7, prs: [withoutUrl], latest_run_pr_url: 'https://github.com/o/r/pull/9' })).toEqual([
      {
        id: 0,
        task_id: 7,
        run_id: 0,
        repo: '',
        branch: '',
        pr_url: 'https://github.com/o/r/pull/9',
        worked_in: '',
        created_at: '',
        lines_added: 0,
        lines_removed: 0,
        pr_state: '',
        pr_is_draft: false,
        pr_checked_at: '',
        pr_probe_failures: 0,
      },
    ]);
  });

  it.each([
    ['no prs field', { id: 7 }],
    ['empty address', { id: 7, prs: [withoutUrl], latest_run_pr_url: '' }],
  ])('gives none with %s', (_name, task) => {
    expect(taskPullRequests(task)).toEqual([]);
  });
});

describe('prLabel', () => {
  it.each([
    ['owner/app', 'https://github.com/owner/app/pull/42', 'app #42'],
    ['owner/app/', 'https://github.com/owner/app/pull/42/files', 'app #42'],
    ['', 'https://github.com/owner/app/pull/7', '#7'],
    ['owner/app', '', 'app'],
    ['owner/app', 'https://github.com/owner/app/pulls', 'app'],
    ['owner/app', 'https://github.com/owner/app/pull/x1', 'app'],
    ['', 'https://example.com/pull/3/pull/4', '#3'],
    ['', '', 'PR'],
    ['///', 'https://example.com/', 'PR'],
  ])('repo %j, url %j gives %j', (repo, url, want) => {
    expect(prLabel(pr({ repo, pr_url: url }), 'PR')).toBe(want);
  });
});

describe('pull-request state', () => {
  it.each([
    ['MERGED', false, 'merged', 'merged', 'merged'],
    ['merged', false, 'merged', 'merged', 'merged'],
    ['CLOSED', false, 'closed', 'danger', 'closed without merging'],
    ['OPEN', true, 'draft', 'dim', 'open (draft)'],
    ['Open', false, 'open', 'sage', 'open'],
    ['GONE', false, 'unknown', 'amber', 'state unknown — not probed yet'],
    ['', false, 'unknown', 'amber', 'state unknown — not probed yet'],
  ] as const)('%j (draft %s) is %s', (state, draft, display, colour, text) => {
    const record = pr({ pr_state: state, pr_is_draft: draft });
    expect(prDisplayState(record)).toBe(display);
    expect(prStateColour(prDisplayState(record))).toBe(colour);
    expect(prStateText(record)).toBe(text);
    expect(prStateText({ ...record, repo: 'owner/app' })).toBe(`owner/app ${text}`);
  });
});

describe('labels', () => {
  const tasks = [
    { id: 1, display_id: 'QL1' },
    { id: 12, display_id: 'QL12' },
    { id: 5, display_id: '' },
  ];
  it.each([
    [12, 'QL12'],
    [99, 'QL99'],
    [5, 'QL5'],
  ])('listedTaskLabel of %d is %s', (id, want) => {
    expect(listedTaskLabel(tasks, id)).toBe(want);
  });

  it.each([
    ['starting', true],
    ['running', true],
    ['resuming', true],
    ['succeeded', false],
    ['rate_limited', false],
    ['', false],
    [undefined, false],
  ])('isActiveRunStatus(%j) is %s', (status, want) => {
    expect(isActiveRunStatus(status)).toBe(want);
  });
});
