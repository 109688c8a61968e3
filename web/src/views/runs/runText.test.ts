import { describe, expect, it } from 'vitest';
import { isWebAddress } from '../../lib/webAddress';
import { formatCost, rawLogLines, runStatusColour } from './runText';

describe('formatCost', () => {
  it.each([
    [0, '$0.0000'],
    [0.1234, '$0.1234'],
    [1.5, '$1.5000'],
    [0.123456, '$0.1235'],
    [12.3, '$12.3000'],
    [undefined, '$0.0000'],
  ])('%s -> %s', (cost, text) => {
    expect(formatCost(cost)).toBe(text);
  });
});

describe('runStatusColour', () => {
  it.each([
    ['running', 'amber'],
    ['starting', 'amber'],
    ['resuming', 'amber'],
    ['succeeded', 'sage'],
    ['done', 'sage'],
    ['errored', 'muted'],
    ['rate_limited', 'muted'],
    ['abandoned', 'muted'],
  ])('%s is %s', (status, colour) => {
    expect(runStatusColour(status)).toBe(colour);
  });
});

describe('rawLogLines', () => {
  const log = [
    '{"type":"system","subtype":"init","session_id":"abc"}',
    '{"type":"system","session_id":"abc","cwd":"/w"}',
    '{"subtype":"init"}',
    'session=3f2a-09 model=claude-opus-5',
    '{"type":"assistant","message":"Found a.b in config"}',
    'plain line with AXB',
    '{"type":"system","subtype":"status"}',
    'not json {"subtype":"init"',
    '',
  ].join('\n');

  it('drops the start-up lines and keeps the rest in order', () => {
    expect(rawLogLines(log, '')).toEqual([
      '{"type":"assistant","message":"Found a.b in config"}',
      'plain line with AXB',
      '{"type":"system","subtype":"status"}',
      'not json {"subtype":"init"',
    ]);
  });

  it.each([
    // A dot is a dot: AXB does not match A.B.
    ['A.B', ['{"type":"assistant","message":"Found a.b in config"}']],
    ['axb', ['plain line with AXB']],
    ['(', []],
    ['[a-z]', []],
    ['.*', []],
    ['"subtype":"init"', ['not json {"subtype":"init"']],
    ['session=', []],
  ])('search %j keeps only lines holding it literally, in any case', (search, lines) => {
    expect(rawLogLines(log, search)).toEqual(lines);
  });

  it.each([
    ['', []],
    ['a\r\nb\r\n', ['a', 'b']],
  ])('splits %j into %j', (text, lines) => {
    expect(rawLogLines(text, '')).toEqual(lines);
  });
});

describe('isWebAddress', () => {
  it.each([
    ['https://github.com/o/r/pull/3', true],
    ['HTTP://example.com/pull/1', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['github.com/o/r/pull/3', false],
    ['', false],
  ])('%j -> %s', (url, ok) => {
    expect(isWebAddress(url)).toBe(ok);
  });
});
