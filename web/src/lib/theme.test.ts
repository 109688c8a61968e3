// @vitest-environment node
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { theme } from './theme';

describe('theme', () => {
  it('declares the same thirteen tokens as the style sheet', () => {
    const css = readFileSync(new URL('../styles/base.css', import.meta.url), 'utf8');
    const declared = Object.fromEntries(
      [...css.matchAll(/--([a-z]+):\s*(#[0-9a-f]{6});/g)].map((m) => [m[1], m[2]]),
    );
    expect(declared).toEqual(theme);
    expect(Object.keys(theme)).toHaveLength(13);
  });
});
