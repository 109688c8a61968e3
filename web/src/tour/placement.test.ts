import { describe, expect, it } from 'vitest';
import { placeCard } from './placement';

describe('placeCard', () => {
  it.each([
    // room below: the card sits 14 px under the outline (rect bottom + 6)
    ['below', { top: 100, left: 200, bottom: 150 }, 240, 1200, 800, { top: 170, left: 200 }],
    // room below exactly 240 + 14 + 12
    ['below at the limit', { top: 400, left: 200, bottom: 528 }, 240, 1200, 800, { top: 548, left: 200 }],
    // one pixel short below, room above: the card ends 14 px over the outline (rect top - 6)
    ['above', { top: 300, left: 200, bottom: 529 }, 240, 1200, 800, { top: 40, left: 200 }],
    // neither below nor above: pinned 12 px from the bottom
    ['pinned', { top: 200, left: 200, bottom: 600 }, 240, 1200, 800, { top: 548, left: 200 }],
    // a card taller than the window stays 12 px from the top
    ['pinned, tall card', { top: 100, left: 200, bottom: 200 }, 500, 1200, 400, { top: 12, left: 200 }],
    // an anchor scrolled above the window: the card stays 12 px from the top
    ['anchor above the window', { top: -400, left: 200, bottom: -300 }, 240, 1200, 800, { top: 12, left: 200 }],
    // an anchor below the window: the card stays 12 px from the bottom
    ['anchor below the window', { top: 1500, left: 200, bottom: 1540 }, 240, 1200, 800, { top: 548, left: 200 }],
    ['left clamped to 12', { top: 100, left: -40, bottom: 150 }, 240, 1200, 800, { top: 170, left: 12 }],
    ['left clamped to the right edge', { top: 100, left: 1000, bottom: 150 }, 240, 1200, 800, { top: 170, left: 808 }],
    ['narrow window keeps 12', { top: 100, left: 300, bottom: 150 }, 240, 350, 800, { top: 170, left: 12 }],
  ])('%s', (_name, rect, height, winW, winH, placed) => {
    expect(placeCard(rect, height, winW, winH)).toEqual(placed);
  });
});
