import { memo, useCallback, useMemo } from 'react';
import { CanvasChart, dailyTotals, drawSpend, spendDays, totalSpend } from './charts';
import { UsagePanel, useRecentRuns } from './panel';

const HEIGHT = 120;

export const DailySpendChart = memo(function DailySpendChart() {
  // A failed fetch draws from no runs, like the time before the answer.
  const runs = useRecentRuns(500);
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
