import { describe, expect, test } from 'vitest';
import type { Task } from '../../api/types';
import { ROW_GAP, rangeAt, rowOffsets, rowPieces } from './rowWindow';

const tasks = (n: number) => Array.from({ length: n }, (_, i) => ({ id: i + 1 }) as Task);

// Lays the pieces out as the column does (ROW_GAP between neighbours) and
// gives where each drawn row starts, and the height of the whole.
function layOut(pieces: ReturnType<typeof rowPieces>, heightOf: (id: number) => number) {
  const tops = new Map<number, number>();
  let y = 0;
  pieces.forEach((p, i) => {
    if (i > 0) y += ROW_GAP;
    if (p.kind === 'row') {
      tops.set(p.task.id, y);
      y += heightOf(p.task.id);
    } else y += p.height;
  });
  return { tops, height: y };
}

describe('the drawn rows of a long list', () => {
  // Rows of uneven heights, some measured and the rest at the guess.
  const rows = tasks(50);
  const measured = new Map(rows.filter((t) => t.id % 3 === 0).map((t) => [t.id, 40 + (t.id % 7) * 10]));
  const guess = 58;
  const heightOf = (id: number) => measured.get(id) ?? guess;
  const offsets = rowOffsets(rows, measured, guess);
  const whole = offsets[rows.length] - ROW_GAP;

  test.each([
    { name: 'the top of the list', range: { start: 0, end: 8 }, kept: [] },
    { name: 'the middle', range: { start: 20, end: 28 }, kept: [] },
    { name: 'the end', range: { start: 44, end: 50 }, kept: [] },
    { name: 'a range with rows kept far above and below it', range: { start: 20, end: 24 }, kept: [0, 3, 49] },
    { name: 'a kept row next to the range and one inside it', range: { start: 10, end: 15 }, kept: [15, 12] },
    { name: 'a range past the end of a list that got shorter', range: { start: 45, end: 80 }, kept: [70] },
    { name: 'nothing in range, one kept row', range: { start: 0, end: 0 }, kept: [30] },
  ])('$name: each drawn row stands where the whole list puts it, and the list keeps its height', ({ range, kept }) => {
    const pieces = rowPieces(rows, offsets, range, kept);
    const { tops, height } = layOut(pieces, heightOf);
    expect(height).toBe(whole);
    const drawn = [...tops.keys()];
    const want = rows
      .map((_, i) => i)
      .filter((i) => (i >= range.start && i < range.end) || kept.includes(i))
      .map((i) => rows[i].id);
    expect(drawn).toEqual(want);
    for (const id of drawn) expect(tops.get(id)).toBe(offsets[id - 1]);
    // No two blocks in a row, and none of no height.
    pieces.forEach((p, i) => {
      if (p.kind === 'gap') {
        expect(p.height).toBeGreaterThan(0);
        expect(pieces[i + 1]?.kind ?? 'row').toBe('row');
      }
    });
  });

  test.each([
    { top: 0, bottom: 1, first: 0 },
    { top: offsets[10], bottom: offsets[12], first: 10 },
    { top: offsets[10] - 1, bottom: offsets[12] + 1, first: 9 },
    { top: -500, bottom: whole + 500, first: 0 },
  ])('the range from $top to $bottom holds every row reaching into it', ({ top, bottom, first }) => {
    const { start, end } = rangeAt(offsets, rows.length, top, bottom);
    expect(start).toBe(first);
    for (let i = 0; i < rows.length; i++) {
      const reaches = offsets[i + 1] - ROW_GAP > top && offsets[i] < bottom;
      if (reaches) expect(i >= start && i < end, `row ${i}`).toBe(true);
    }
    expect(end - start).toBeLessThanOrEqual(rows.filter((_, i) => offsets[i + 1] > top && offsets[i] < bottom).length + 1);
  });
});
