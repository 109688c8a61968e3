import { describe, expect, it, test } from 'vitest';
import { makeRequest } from '../../../test/fakeApi';
import { parseDemoBrief, plainExcerpt, requestHeadline, requestOrder } from './requestText';

describe('plainExcerpt', () => {
  test.each([
    ['missing', undefined, ''],
    ['null', null, ''],
    ['blank', '  \n\t ', ''],
    ['only fences and rules', '```\n~~~\n  ---  \n***\n===', ''],
    ['a fence line, then markup', '```\n**Fix** the `build` in [main](https://x/y)\n```', 'Fix the build in main'],
    ['a rule, then a heading', '---\n## Heading', 'Heading'],
    ['empty lines before the first text', '\n\n   \n second  line \nthird', 'second line'],
    ['image alt text', '![the screen](shot.png) after', 'the screen after'],
    ['four nested markers', '> - 1. ## nested', 'nested'],
    ['no more than four markers', '> > > > > deep', '> deep'],
    ['markers after up to three blanks', '   - item', 'item'],
    ['four blanks are not a marker', '    - code', '- code'],
    ['numbered with a parenthesis', '12) twelve', 'twelve'],
    ['a hash without a blank is text', '#hashtag', '#hashtag'],
    ['bold, italic and strike', '**b** and __u__, *i* and _j_, ~~s~~', 'b and u, i and j, s'],
    ['underscores inside words stay', 'call snake_case_name now', 'call snake_case_name now'],
    ['stray doubles are deleted', 'stray ** and __ marks', 'stray and marks'],
    ['white space collapsed', 'a\tb   c', 'a b c'],
  ])('%s', (_name, text, want) => {
    expect(plainExcerpt(text)).toBe(want);
  });

  const a = (n: number) => 'a'.repeat(n);
  const b = (n: number) => 'b'.repeat(n);
  test.each([
    ['exactly the limit is kept', a(100), a(100)],
    ['last blank at 50: cut at the limit', `${a(50)} ${b(99)}`, `${a(50)} ${b(49)}…`],
    ['last blank at 80: cut at the blank', `${a(80)} ${b(69)}`, `${a(80)}…`],
    ['last blank at 60 does not move the cut', `${a(60)} ${b(89)}`, `${a(60)} ${b(39)}…`],
    ['last blank at 61 moves it', `${a(61)} ${b(88)}`, `${a(61)}…`],
    ['no blank at all', a(150), `${a(100)}…`],
  ])('%s', (_name, text, want) => {
    expect(text.length === 100 || text.length === 150).toBe(true);
    expect(plainExcerpt(text)).toBe(want);
  });

  it('takes another limit and drops trailing blanks before the ellipsis', () => {
    expect(plainExcerpt('abcd efgh', 5)).toBe('abcd…');
    expect(plainExcerpt('abcdefgh', 5)).toBe('abcde…');
  });
});

describe('parseDemoBrief', () => {
  test.each([
    ['an empty object', '{}'],
    ['not JSON', 'Try **it** out'],
    ['an array', '[{"expected":"x"}]'],
    ['null', 'null'],
    ['a JSON text', '"expected"'],
    ['only blank or non-text steps', '{"steps":["  ", 3, null]}'],
    ['steps that are no array', '{"steps":"do it"}'],
    ['blank texts', '{"expected":" ","look_for":"","url":"  "}'],
    ['empty revival steps', '{"revival_steps":{}}'],
    ['revival steps as an array', '{"revival_steps":[{"cwd":"/w"}]}'],
    ['revival steps with nothing usable', '{"revival_steps":{"cwd":" ","port":"abc"}}'],
  ])('%s gives no brief', (_name, body) => {
    expect(parseDemoBrief(body)).toBeNull();
  });

  test.each([
    [
      'every field',
      {
        steps: ['Open it', '', 7, '  ', 'Click **Go**'],
        expected: 'A *dialog*',
        look_for: 'flicker',
        url: ' https://x.test/a ',
        revival_steps: { cwd: '/work/app', command: 'npm run dev', port: 5173 },
      },
      {
        steps: ['Open it', 'Click **Go**'],
        expected: 'A *dialog*',
        look_for: 'flicker',
        url: 'https://x.test/a',
        revival_steps: { cwd: '/work/app', command: 'npm run dev', port: 5173 },
      },
    ],
    ['a port as numeric text', { revival_steps: { port: ' 8080 ' } }, { steps: [], revival_steps: { port: 8080 } }],
    ['a port of 0 is kept', { revival_steps: { port: 0, cwd: '/w' } }, { steps: [], revival_steps: { cwd: '/w', port: 0 } }],
    [
      'an unreadable port is left out',
      { revival_steps: { command: 'make run', port: '1e400' }, look_for: 'x' },
      { steps: [], look_for: 'x', revival_steps: { command: 'make run' } },
    ],
    ['other members are ignored', { expected: 'ok', extra: 1 }, { steps: [], expected: 'ok' }],
  ])('%s', (_name, body, want) => {
    expect(parseDemoBrief(JSON.stringify(body))).toEqual(want);
  });
});

describe('requestHeadline', () => {
  const demo = (body: unknown, title = '') =>
    makeRequest({ id: 1, task_id: 1, kind: 'demo', title, body: typeof body === 'string' ? body : JSON.stringify(body) });
  test.each([
    ['the title without markup', makeRequest({ id: 1, task_id: 1, title: '## **Deploy** `now`', body: 'ignored' }), 'Deploy now'],
    [
      'a blank title and a fenced body',
      makeRequest({ id: 1, task_id: 1, title: '  ', body: '```\n# Which *branch*?\n```' }),
      'Which branch?',
    ],
    ['a demo title wins over its brief', demo({ steps: ['step'] }, 'Try the form'), 'Try the form'],
    ['a demo: the first usable step', demo({ steps: [' ', 'Open `/tasks`'], expected: 'E' }), 'Open /tasks'],
    ['a demo: expected', demo({ expected: 'It **works**', look_for: 'L', url: 'https://u' }), 'It works'],
    ['a demo: look for', demo({ look_for: 'The badge', url: 'https://u' }), 'The badge'],
    ['a demo: the address', demo({ url: 'https://u.test' }), 'https://u.test'],
    ['a demo brief with an empty excerpt', demo({ steps: ['```'], expected: 'E' }), 'Demo request'],
    ['a demo brief without any of the four', demo({ revival_steps: { port: 3000 } }), 'Demo request'],
    ['a demo that is no brief: the body', demo('Just *look* at it'), 'Just look at it'],
    ['an empty object is the body too', demo('{}'), '{}'],
    ['a question without title or body', makeRequest({ id: 1, task_id: 1, title: '', body: '' }), 'Question'],
    ['a demo without title or body', demo(''), 'Demo request'],
    ['a capture approval', makeRequest({ id: 1, task_id: 1, kind: 'capture_approval', title: '' }), 'Screen capture approval'],
    ['another kind by its name', makeRequest({ id: 1, task_id: 1, kind: 'survey', title: '' }), 'survey'],
  ])('%s', (_name, req, want) => {
    expect(requestHeadline(req)).toBe(want);
  });
});

describe('requestOrder', () => {
  it('puts live requests first, then the oldest, then the lowest id', () => {
    const reqs = [
      makeRequest({ id: 1, task_id: 1, created_at: '2026-01-05T09:00:00Z' }),
      makeRequest({ id: 2, task_id: 1, created_at: '2026-01-05T08:00:00Z', live: true }),
      makeRequest({ id: 3, task_id: 1, created_at: '2026-01-05T07:00:00Z' }),
      makeRequest({ id: 4, task_id: 1, created_at: '2026-01-05T10:00:00Z', live: true }),
      makeRequest({ id: 5, task_id: 1, created_at: '' }),
      makeRequest({ id: 6, task_id: 1, created_at: 'not a time' }),
      makeRequest({ id: 7, task_id: 1, created_at: '2026-01-05T07:00:00Z' }),
      // Same moment written in another zone.
      makeRequest({ id: 0, task_id: 1, created_at: '2026-01-05T08:00:00+01:00' }),
    ];
    const before = reqs.map((r) => r.id);
    const sorted = requestOrder(reqs);
    expect(sorted.map((r) => r.id)).toEqual([2, 4, 5, 6, 0, 3, 7, 1]);
    expect(sorted).not.toBe(reqs);
    expect(reqs.map((r) => r.id)).toEqual(before);
  });
});
