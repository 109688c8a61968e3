import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { CanvasChart, type DrawFn } from './CanvasChart';
import { CostLineChart } from './CostLineChart';
import { FakeResizeObserver } from './fakeResizeObserver';
import { heatLevels } from './colors';
import { HeatmapGrid, heatTipPosition } from './HeatmapGrid';
import { recordingContext } from './fakeContext';
import { underZone } from './testZone';

beforeEach(() => {
  FakeResizeObserver.live.clear();
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('CanvasChart', () => {
  function setup(ratio: number | undefined) {
    vi.stubGlobal('devicePixelRatio', ratio);
    const rec = recordingContext();
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(rec.ctx as never);
    const widthSet = vi.spyOn(HTMLCanvasElement.prototype, 'width', 'set');
    const draw = vi.fn<DrawFn>();
    const view = render(<CanvasChart height={160} draw={draw} />);
    const canvas = view.container.querySelector('canvas') as HTMLCanvasElement;
    return { rec, draw, view, canvas, widthSet };
  }

  test('backing store is the CSS size times the pixel ratio, context scaled', () => {
    const { rec, draw, canvas } = setup(2);
    expect(draw).not.toHaveBeenCalled();
    FakeResizeObserver.resize(300.7);
    expect([canvas.width, canvas.height]).toEqual([600, 320]);
    expect([canvas.style.width, canvas.style.height]).toEqual(['300px', '160px']);
    expect(rec.calls.map((c) => [c.op, ...c.args])).toEqual([
      ['scale', 2, 2],
      ['clearRect', 0, 0, 300, 160],
    ]);
    expect(draw).toHaveBeenCalledTimes(1);
    // The proxy context is compared by identity: deep equality would probe it.
    expect(draw.mock.calls[0][0]).toBe(rec.ctx);
    expect(draw.mock.calls[0].slice(1)).toEqual([300, 160]);
  });

  test('a fractional ratio rounds the backing size; an unknown one counts as 1', () => {
    const first = setup(1.5);
    FakeResizeObserver.resize(301);
    expect([first.canvas.width, first.canvas.height]).toEqual([452, 240]);
    first.view.unmount();
    const second = setup(undefined);
    FakeResizeObserver.resize(301);
    expect([second.canvas.width, second.canvas.height]).toEqual([301, 160]);
  });

  test('redraws on resize and new draw functions, re-assigning the width each time, not on a ratio change alone', () => {
    const { draw, view, canvas, widthSet } = setup(1);
    FakeResizeObserver.resize(200);
    expect(widthSet).toHaveBeenCalledTimes(1);

    vi.stubGlobal('devicePixelRatio', 3);
    view.rerender(<CanvasChart height={160} draw={draw} />);
    expect(draw).toHaveBeenCalledTimes(1);
    expect(canvas.width).toBe(200);

    const next = vi.fn<DrawFn>();
    view.rerender(<CanvasChart height={160} draw={next} />);
    expect(widthSet).toHaveBeenCalledTimes(2);
    expect(next).toHaveBeenCalledWith(expect.anything(), 200, 160);
    expect(canvas.width).toBe(600);

    FakeResizeObserver.resize(250);
    expect(next).toHaveBeenLastCalledWith(expect.anything(), 250, 160);
    expect(canvas.width).toBe(750);
  });

  test('no width or no 2D context draws nothing; unmounting stops observing', () => {
    const { draw, view } = setup(1);
    FakeResizeObserver.resize(0);
    expect(draw).not.toHaveBeenCalled();
    vi.mocked(HTMLCanvasElement.prototype.getContext).mockReturnValue(null);
    FakeResizeObserver.resize(200);
    expect(draw).not.toHaveBeenCalled();
    expect(FakeResizeObserver.live.size).toBe(1);
    view.unmount();
    expect(FakeResizeObserver.live.size).toBe(0);
  });
});

const rgb = (hex: string) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

describe('HeatmapGrid', () => {
  underZone('UTC', 0);
  // Wednesday 16 December.
  const now = Date.parse('2026-12-16T12:00:00Z');
  const today = new Date(now).toISOString().slice(0, 10);
  const totals = new Map([
    [today, 10],
    ['2026-12-01', 1],
    ['2026-11-20', 5],
    ['2026-10-02', 0.5],
  ]);
  const cell = (container: HTMLElement, day: string) => container.querySelector(`[data-day="${day}"]`) as HTMLElement;

  test('cells coloured by level, today outlined, pointer only where there is spend', () => {
    const { container } = render(<HeatmapGrid totals={totals} now={now} />);
    expect(cell(container, today).style.background).toBe(rgb(heatLevels[4]));
    expect(cell(container, '2026-11-20').style.background).toBe(rgb(heatLevels[3]));
    expect(cell(container, '2026-12-01').style.background).toBe(rgb(heatLevels[1]));
    expect(cell(container, '2026-12-02').style.background).toBe(rgb(heatLevels[0]));
    expect(cell(container, today).style.outline.toLowerCase()).toBe('1px solid #8a8378');
    expect(cell(container, '2026-12-01').style.outline).toBe('');
    expect(cell(container, '2026-12-01').style.cursor).toBe('pointer');
    expect(cell(container, '2026-12-02').style.cursor).toBe('');
    // 91 cells, the future ones without a day.
    const cells = container.querySelectorAll('.heatmap__column .heatmap__cell');
    expect(cells).toHaveLength(91);
    expect(container.querySelectorAll('.heatmap__column [data-day]').length).toBeGreaterThan(84);
    expect(cell(container, '2026-12-20')).toBeNull();
  });

  test('weekday and month labels, legend, and cell size from the width', () => {
    const { container } = render(<HeatmapGrid totals={totals} now={now} />);
    expect([...container.querySelectorAll('.heatmap__weekday')].map((e) => e.textContent)).toEqual(['Mon', '', 'Wed', '', 'Fri', '', '']);
    const months = [...container.querySelectorAll<HTMLElement>('.heatmap__month')];
    expect(months.map((m) => m.textContent)).toEqual(['Sep', 'Oct', 'Nov', 'Dec']);
    expect(months[0].style.left).toBe('28px');
    expect(cell(container, today).style.width).toBe('12px');
    FakeResizeObserver.resize(200);
    expect(cell(container, today).style.width).toBe('11px');
    // Column c sits 28 + c × (s + 2) from the left.
    expect(months.map((m) => m.style.left)).toEqual(['28px', '41px', '106px', '158px']);
    const legend = container.querySelector('.heatmap__legend') as HTMLElement;
    expect(legend.textContent).toBe('LessMore');
    expect(legend.querySelectorAll('.heatmap__cell')).toHaveLength(5);
  });

  test('hovering a cell with spend shows its amount and day; others show nothing', () => {
    const { container } = render(<HeatmapGrid totals={totals} now={now} />);
    const target = cell(container, '2026-11-20');
    vi.spyOn(target, 'getBoundingClientRect').mockReturnValue(DOMRect.fromRect({ x: 100, y: 50, width: 12, height: 12 }));
    fireEvent.mouseEnter(target);
    const tip = screen.getByRole('tooltip');
    expect(tip.textContent).toBe('$5.002026-11-20');
    expect([tip.style.left, tip.style.top]).toEqual(['116px', '46px']);
    fireEvent.mouseLeave(target);
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.mouseEnter(cell(container, '2026-12-02'));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  test.each([
    ['room on the right', 100, 1000, 116],
    ['flips left near the right edge', 900, 1000, 776],
    ['never closer than 4 px to the left edge', 50, 150, 4],
  ])('tooltip position: %s', (_name, x, windowWidth, left) => {
    expect(heatTipPosition(DOMRect.fromRect({ x, y: 50, width: 12, height: 12 }), windowWidth)).toEqual({ left, top: 46 });
  });
});

describe('CostLineChart', () => {
  const days = ['2026-12-12', '2026-12-13', '2026-12-14', '2026-12-15', '2026-12-16'];
  const opus = { model: 'claude-opus-4-6', label: 'opus-4-6', color: '#3987e5', values: [0.01, 0.02, 0.03, null, 0.02], total: null };
  const haiku = { model: 'claude-haiku-4-5', label: 'haiku-4-5', color: '#d95926', values: [null, null, 0.005, null, null], total: null };

  function setup() {
    vi.stubGlobal('devicePixelRatio', 1);
    const rec = recordingContext();
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(rec.ctx as never);
    const view = render(<CostLineChart title="COST PER TASK" unit="$/task" days={days} series={[opus, haiku]} />);
    FakeResizeObserver.resize(400);
    const plot = view.container.querySelector('.cost-chart__plot') as HTMLElement;
    vi.spyOn(plot, 'getBoundingClientRect').mockReturnValue(DOMRect.fromRect({ x: 0, y: 0, width: 400, height: 130 }));
    return { rec, plot };
  }

  test('draws the series on a 130 px canvas under its title and unit', () => {
    const { rec } = setup();
    expect(screen.getByText('COST PER TASK')).toBeTruthy();
    expect(screen.getByText('$/task')).toBeTruthy();
    expect(rec.texts().filter((t) => t.align === 'left').map((t) => t.text).sort()).toEqual(['haiku-4-5', 'opus-4-6']);
    expect(rec.of('clearRect')[0].args).toEqual([0, 0, 400, 130]);
  });

  test('hovering picks the nearest day, lists the series with a value and draws the hover line', () => {
    const { rec, plot } = setup();
    // R = 20 + 5.5 × 9 = 69.5; day 2 sits at 48 + 0.5 × 282.5.
    fireEvent.mouseMove(plot, { clientX: 190 });
    const tip = screen.getByRole('tooltip');
    expect(tip.textContent).toBe('2026-12-14opus-4-6$0.0300haiku-4-5$0.0050');
    expect(tip.style.left).toBe('200px');
    const hoverLines = rec.paths().filter((p) => p.call.strokeStyle === '#343230');
    expect(hoverLines.at(-1)?.points).toEqual([[48 + 282.5 / 2, 8], [48 + 282.5 / 2, 108]]);

    fireEvent.mouseMove(plot, { clientX: 395 });
    expect(screen.getByRole('tooltip').textContent).toBe('2026-12-16opus-4-6$0.0200');
    expect(screen.getByRole('tooltip').style.left).toBe('250px');

    // Day 3 has no value in any series: no box.
    fireEvent.mouseMove(plot, { clientX: 48 + 0.75 * 282.5 });
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.mouseMove(plot, { clientX: 190 });
    fireEvent.mouseLeave(plot);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  test('nothing above 0 shows the empty text instead of a canvas', () => {
    const empty = { ...opus, values: [null, 0, null, null, null] };
    const { container } = render(<CostLineChart title="COST PER LINE OF CODE" unit="$/line" days={days} series={[empty]} />);
    expect(screen.getByText('Nothing measurable in this range')).toBeTruthy();
    expect(container.querySelector('canvas')).toBeNull();
  });
});
