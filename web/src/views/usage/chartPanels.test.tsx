import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Run, UsageSnapshot } from '../../api/types';
import { deferred, fakeApi, flush, makeRun, rejects, resolves } from '../../test/fakeApi';
import { ActivityHeatmap } from './ActivityHeatmap';
import { FakeResizeObserver } from './charts/fakeResizeObserver';
import { recordingContext } from './charts/fakeContext';
import { costPoint } from './charts/testPoints';
import { underZone } from './charts/testZone';
import { CostEfficiencyPanel } from './CostEfficiencyPanel';
import { DailySpendChart } from './DailySpendChart';
import { UsageHistoryChart } from './UsageHistoryChart';

const snap = (captured_at: string, five_hour_util: number) => ({ captured_at, five_hour_util }) as UsageSnapshot;
const pressed = () => screen.getAllByRole('button').filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent);

function canvasSetup() {
  FakeResizeObserver.live.clear();
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  vi.stubGlobal('devicePixelRatio', 1);
  const rec = recordingContext();
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(rec.ctx as never);
  return rec;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('UsageHistoryChart', () => {
  test('fewer than two snapshots collect data; the range buttons ask again', async () => {
    const api = fakeApi({ getUsageHistory: resolves([snap('2026-12-16T10:00:00Z', 10)]) });
    const { container } = render(<UsageHistoryChart />);
    await act(flush);
    expect(api.getUsageHistory).toHaveBeenCalledWith(24);
    expect(pressed()).toEqual(['24H']);
    expect(screen.getByText('Collecting data...')).toBeTruthy();
    expect(container.querySelector('canvas')).toBeNull();

    api.getUsageHistory.mockResolvedValue([snap('2026-12-16T10:00:00Z', 10), snap('2026-12-16T10:00:00Z', 12)]);
    fireEvent.click(screen.getByRole('button', { name: '6H' }));
    await act(flush);
    expect(api.getUsageHistory).toHaveBeenLastCalledWith(6);
    expect(pressed()).toEqual(['6H']);
    expect(container.querySelector('canvas')).not.toBeNull();

    // A failed fetch keeps the points; a null answer counts as none.
    api.getUsageHistory.mockRejectedValue(new Error('down'));
    fireEvent.click(screen.getByRole('button', { name: '7D' }));
    await act(flush);
    expect(api.getUsageHistory).toHaveBeenLastCalledWith(168);
    expect(container.querySelector('canvas')).not.toBeNull();
    api.getUsageHistory.mockResolvedValue(null as never);
    fireEvent.click(screen.getByRole('button', { name: '3D' }));
    await act(flush);
    expect(api.getUsageHistory).toHaveBeenLastCalledWith(72);
    expect(screen.getByText('Collecting data...')).toBeTruthy();
  });

  test('the fetched points reach the canvas; a late answer for an older range is dropped', async () => {
    const rec = canvasSetup();
    const slow = deferred<UsageSnapshot[]>();
    const api = fakeApi({ getUsageHistory: () => slow.promise });
    render(<UsageHistoryChart />);
    api.getUsageHistory.mockResolvedValue([snap('2026-12-16T10:00:00Z', 10), snap('2026-12-16T11:00:00Z', 50), snap('2026-12-16T12:00:00Z', 20)]);
    fireEvent.click(screen.getByRole('button', { name: '6H' }));
    await act(flush);
    slow.resolve([snap('2026-12-10T10:00:00Z', 90), snap('2026-12-16T12:00:00Z', 95)]);
    await act(flush);
    FakeResizeObserver.resize(400);
    const line = rec.paths().find((p) => p.kind === 'stroke' && p.call.lineWidth === 1.5);
    expect(line?.points).toHaveLength(3);
  });
});

// Runs keyed by the UTC day of their start, the 14 days stepped in local days.
function spendCases() {
  test('bars for the last 14 days and the total of every fetched run', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, now: Date.parse('2026-12-16T03:00:00Z') });
    const rec = canvasSetup();
    const api = fakeApi({
      listRuns: resolves([
        makeRun({ id: 1, task_id: 1, started_at: '2026-12-16T01:00:00Z', cost_usd: 2 }),
        makeRun({ id: 2, task_id: 1, started_at: '2026-12-03T12:00:00Z', cost_usd: 1 }),
        makeRun({ id: 3, task_id: 1, started_at: '2026-12-02T12:00:00Z', cost_usd: 5 }),
        makeRun({ id: 4, task_id: 1, started_at: '', cost_usd: 0.5 }),
      ]),
    });
    const { container } = render(<DailySpendChart />);
    await act(flush);
    expect(api.listRuns).toHaveBeenCalledWith({ limit: 500 });
    expect(container.querySelector('.usage-panel__aside')?.textContent).toBe('$8.50 total');
    FakeResizeObserver.resize(400);
    const bars = rec.of('fillRect').map((c) => c.args[3] as number);
    const H = 120 - 8 - 22;
    expect(bars).toEqual([H / 2, ...Array(12).fill(2), H]);
    const labels = rec.texts().filter((t) => t.font === '8px monospace').map((t) => t.text);
    expect(labels[0]).toBe('12-03');
  });
}

describe('DailySpendChart under UTC', () => {
  underZone('UTC', 0);
  spendCases();
});

describe('DailySpendChart under America/Los_Angeles', () => {
  underZone('America/Los_Angeles', 480);
  spendCases();
});

describe('DailySpendChart and ActivityHeatmap with a failed fetch', () => {
  underZone('Europe/Berlin', -60);
  test('they draw from no runs', async () => {
    const api = fakeApi({ listRuns: rejects(new Error('down')) });
    const { container } = render(
      <>
        <DailySpendChart />
        <ActivityHeatmap />
      </>,
    );
    await act(flush);
    expect(api.listRuns.mock.calls.map((c) => c[0])).toEqual([{ limit: 500 }, { limit: 1000 }]);
    expect([...container.querySelectorAll('.usage-panel__aside')].map((a) => a.textContent)).toEqual([
      '$0.00 total',
      '0 active days · $0.00',
    ]);
    expect(container.querySelectorAll('.heatmap__cell[data-day]').length).toBeGreaterThan(84);
  });
});

describe('ActivityHeatmap', () => {
  underZone('Europe/Berlin', -60);
  test('counts the days with spend and marks their cells', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, now: Date.parse('2026-12-16T12:00:00Z') });
    fakeApi({
      listRuns: resolves([
        makeRun({ id: 1, task_id: 1, started_at: '2026-12-16T01:00:00Z', cost_usd: 2 }),
        makeRun({ id: 2, task_id: 1, started_at: '2026-12-16T09:00:00Z', cost_usd: 1.5 }),
        makeRun({ id: 3, task_id: 1, started_at: '2026-11-02T12:00:00Z', cost_usd: 0.25 }),
        makeRun({ id: 4, task_id: 1, started_at: '2026-11-03T12:00:00Z', cost_usd: 0 }),
      ]),
    });
    const { container } = render(<ActivityHeatmap />);
    await act(flush);
    expect(container.querySelector('.usage-panel__aside')?.textContent).toBe('2 active days · $3.75');
    const pointer = [...container.querySelectorAll<HTMLElement>('.heatmap__cell[data-day]')]
      .filter((c) => c.style.cursor === 'pointer')
      .map((c) => c.dataset.day);
    expect(pointer).toEqual(['2026-11-02', '2026-12-16']);
  });

  test('opened again, it draws from no runs until its own answer, and from none after a failure', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, now: Date.parse('2026-12-16T12:00:00Z') });
    const spent = [makeRun({ id: 1, task_id: 1, started_at: '2026-12-16T01:00:00Z', cost_usd: 2 })];
    const again = deferred<Run[]>();
    const api = fakeApi({ listRuns: resolves(spent) });
    api.listRuns.mockResolvedValueOnce(spent).mockReturnValueOnce(again.promise).mockRejectedValueOnce(new Error('down'));
    const aside = () => document.querySelector('.usage-panel__aside')?.textContent;
    const first = render(<ActivityHeatmap />);
    await act(flush);
    expect(aside()).toBe('1 active days · $2.00');
    first.unmount();

    const second = render(<ActivityHeatmap />);
    await act(flush);
    expect(aside()).toBe('0 active days · $0.00');
    again.resolve([...spent, makeRun({ id: 2, task_id: 1, started_at: '2026-12-15T01:00:00Z', cost_usd: 1 })]);
    await act(flush);
    expect(aside()).toBe('2 active days · $3.00');
    second.unmount();

    render(<ActivityHeatmap />);
    await act(flush);
    expect(api.listRuns).toHaveBeenCalledTimes(3);
    expect(aside()).toBe('0 active days · $0.00');
  });
});

describe('CostEfficiencyPanel', () => {
  const DAY = '2026-12-16';
  const point = (model: string, cost: number, tasks: number, lines: number) => costPoint(DAY, model, cost, tasks, lines);

  const record = {
    models: ['claude-opus-4-6', 'claude-haiku-4-5-20251001'],
    points: [point('claude-opus-4-6', 2, 4, 1000), point('claude-haiku-4-5-20251001', 0.3, 3, 0)],
    totals: [{ ...point('claude-opus-4-6', 2, 4, 1000), date: '' }],
  };

  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: true, now: Date.parse(`${DAY}T12:00:00Z`) });
  });

  test('"Loading..." until a record, kept when the fetch fails', async () => {
    const api = fakeApi({ getCostEfficiency: rejects(new Error('down')) });
    render(<CostEfficiencyPanel />);
    await act(flush);
    expect(api.getCostEfficiency).toHaveBeenCalledWith(30);
    expect(screen.getByText('Loading...')).toBeTruthy();
    expect(pressed()).toEqual(['30D']);
  });

  test('an empty record says so; a range change asks again', async () => {
    const api = fakeApi({ getCostEfficiency: resolves({ models: [], points: [], totals: [] }) });
    render(<CostEfficiencyPanel />);
    await act(flush);
    expect(screen.getByText('No completed runs in this range')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '7D' }));
    await act(flush);
    expect(api.getCostEfficiency).toHaveBeenLastCalledWith(7);
    expect(pressed()).toEqual(['7D']);
  });

  test('legend from the longer list, two charts, and the table behind the toggle', async () => {
    const api = fakeApi({ getCostEfficiency: resolves(record as never) });
    const { container } = render(<CostEfficiencyPanel />);
    await act(flush);
    // Per task has both models, per line only opus (haiku changed no lines).
    expect([...container.querySelectorAll('.usage-cost__legend-item')].map((i) => i.textContent)).toEqual([
      'opus-4-6$0.500/task · $0.0020/line',
      'haiku-4-5',
    ]);
    expect([...container.querySelectorAll('.cost-chart__title')].map((t) => t.textContent)).toEqual([
      'COST PER TASK',
      'COST PER LINE OF CODE',
    ]);
    expect([...container.querySelectorAll('.cost-chart__unit')].map((t) => t.textContent)).toEqual(['$/task', '$/line']);

    fireEvent.click(screen.getByRole('button', { name: 'TABLE' }));
    expect(pressed()).toEqual(['TABLE', '30D']);
    expect(container.querySelector('.cost-chart')).toBeNull();
    const cells = [...container.querySelectorAll('tr')].map((r) => [...r.children].map((c) => c.textContent?.trim()));
    expect(cells).toEqual([
      ['MODEL', 'RUNS', 'TASKS', 'SPEND', 'LINES', '$/TASK', '$/LINE'],
      ['opus-4-6', '4', '4', '$2.00', (1000).toLocaleString(), '$0.500', '$0.0020'],
      ['haiku-4-5', '0', '0', '--', '0', '--', '--'],
    ]);
    expect(screen.getByText('Totals sum each day\'s bucket, so a task worked on two days counts twice.')).toBeTruthy();

    // A failed range change keeps the record on screen.
    api.getCostEfficiency.mockRejectedValue(new Error('down'));
    fireEvent.click(screen.getByRole('button', { name: '90D' }));
    await act(flush);
    expect(api.getCostEfficiency).toHaveBeenLastCalledWith(90);
    expect(container.querySelectorAll('tbody tr')).toHaveLength(2);
  });
});
