import { memo, useCallback, useMemo } from 'react';
import { api } from '../../api/client';
import type { Run } from '../../api/types';
import { CanvasChart, dailyTotals, drawSpend, spendDays, totalSpend } from './charts';
import { UsagePanel, useFetchOnce } from './panel';

const HEIGHT = 120;
const NO_RUNS: Run[] = [];
const fetchRuns = () => api().listRuns({ limit: 500 });

export const DailySpendChart = memo(function DailySpendChart() {
  const fetched = useFetchOnce(fetchRuns);
  // A failed fetch draws from no runs, like the time before the answer.
  const runs: Run[] = fetched.state === 'done' ? (fetched.record ?? NO_RUNS) : NO_RUNS;
  const { days, values, total } = useMemo(() => {
    const totals = dailyTotals(runs);
    const days = spendDays(Date.now());
    return { days, values: days.map((d) => totals.get(d) ?? 0), total: totalSpend(runs) };
  }, [runs]);
  const draw = useCallback(
    (ctx: CanvasRenderingContext2D, w: number, h: number) => drawSpend(ctx, w, h, days, values),
    [days, values],
  );
  return (
    <UsagePanel title="DAILY SPEND" aside={`$${total.toFixed(2)} total`}>
      <CanvasChart height={HEIGHT} draw={draw} />
    </UsagePanel>
  );
});
