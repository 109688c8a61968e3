import { memo, useMemo } from 'react';
import { api } from '../../api/client';
import type { Run } from '../../api/types';
import { dailyTotals, HeatmapGrid, totalSpend } from './charts';
import { UsagePanel, useFetchOnce } from './panel';

const NO_RUNS: Run[] = [];
const fetchRuns = () => api().listRuns({ limit: 1000 });

export const ActivityHeatmap = memo(function ActivityHeatmap() {
  const fetched = useFetchOnce(fetchRuns);
  const runs: Run[] = fetched.state === 'done' ? (fetched.record ?? NO_RUNS) : NO_RUNS;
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
