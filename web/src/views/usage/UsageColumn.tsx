import { nowTicker } from '../../lib/ticker';
import { UsageStore, useUsageStore } from '../../stores';
import { Card, Spinner } from '../../ui';
import { AchievementsPanel } from './AchievementsPanel';
import { ActivityHeatmap } from './ActivityHeatmap';
import { CostEfficiencyPanel } from './CostEfficiencyPanel';
import { DailySpendChart } from './DailySpendChart';
import { LeaderboardPanel } from './LeaderboardPanel';
import { useOnMount } from './panel';
import { StreakPanel } from './StreakPanel';
import { UsageHistoryChart } from './UsageHistoryChart';
import { UtilizationPanel, WeeklyByModelPanel } from './UtilizationPanel';

export function UsageColumn() {
  const usage = useUsageStore((s) => s.usage);
  const now = nowTicker(1000);
  useOnMount(() => void UsageStore.getState().fetchUsage());
  // Nothing below is built before the first answer, so the panels' own
  // fetches start only once a reading (or the empty object) is in.
  if (!usage) {
    return (
      <Card className="usage-spinner">
        <Spinner size="md" />
      </Card>
    );
  }
  const weekly = usage.scoped_weekly ?? [];
  return (
    <div className="usage-column">
      <UtilizationPanel usage={usage} now={now} />
      {weekly.length > 0 && <WeeklyByModelPanel entries={weekly} />}
      <StreakPanel />
      <AchievementsPanel />
      <LeaderboardPanel />
      <UsageHistoryChart />
      <DailySpendChart />
      <CostEfficiencyPanel />
      <ActivityHeatmap />
    </div>
  );
}
