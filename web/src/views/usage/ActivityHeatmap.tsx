import { memo, useMemo } from 'react';
import { dailyTotals, HeatmapGrid, totalSpend } from './charts';
import { UsagePanel, useRecentRuns } from './panel';

export const ActivityHeatmap = memo(function ActivityHeatmap() {
  const runs = useRecentRuns(1000);
  const { totals, now, total } = useMemo(
    () => ({ totals: dailyTotals(runs), now: Date.now(), total: totalSpend(runs) }),
    [runs],
  );
  return (
    <UsagePanel title="TOKEN ACTIVITY" aside={`${totals.size} active days · $${total.toFixed(2)}`}>
      <HeatmapGrid totals={totals} now={now} />
    </UsagePanel>
  );
});
