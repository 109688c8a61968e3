import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { highlightMatch } from './highlight';

function marked(label: string, query: string): { text: string | null; marks: (string | null)[] } {
  const { container } = render(<div>{highlightMatch(label, query)}</div>);
  const root = container.firstElementChild!;
  return { text: root.textContent, marks: [...root.querySelectorAll('mark')].map((m) => m.textContent) };
}

describe('highlightMatch', () => {
  it.each([
    ['every case-insensitive occurrence', 'Error: error ERROR', 'error', ['Error', 'error', 'ERROR']],
    ['pattern characters taken literally', 'cost $1.50 (a+b) 1x50', '1.50', ['1.50']],
    ['brackets and stars', 'call f(*args) [x]', '(*args)', ['(*args)']],
    ['at both ends', 'abcab', 'ab', ['ab', 'ab']],
    ['no occurrence', 'nothing here', 'zzz', []],
  ])('marks %s', (_name, label, query, want) => {
    const got = marked(label, query);
    expect(got.marks).toEqual(want);
    expect(got.text).toBe(label);
  });

  it('returns the label itself without a query', () => {
    expect(highlightMatch('plain', '')).toBe('plain');
    expect(highlightMatch('plain', undefined)).toBe('plain');
  });

  it('keeps markup in the label as text', () => {
    const { container } = render(<div>{highlightMatch('<b>bold</b> b', 'b')}</div>);
    expect(container.querySelector('b')).toBeNull();
    expect(container.textContent).toBe('<b>bold</b> b');
    expect(container.querySelectorAll('mark')).toHaveLength(4);
  });
});
