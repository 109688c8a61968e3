import type { AchievementsRecord, LeaderboardRecord, StreakRecord } from './records';

// Test helper: records of the usage endpoints with everything empty unless
// the test says otherwise.
export function makeStreak(fields: Partial<StreakRecord> = {}): StreakRecord {
  return {
    current_streak: 3,
    longest_streak: 4,
    longest_start: '2026-03-04',
    longest_end: '2026-03-07',
    active_days: 10,
    first_day: '2026-02-01',
    total_runs: 25,
    total_tasks: 12,
    total_cost_usd: 50,
    lines_added: 1500,
    lines_removed: 250,
    ...fields,
  };
}

export function makeAchievements(fields: Partial<AchievementsRecord> = {}): AchievementsRecord {
  return {
    achievements: [
      { id: 'first', name: 'First Drop', description: 'Finish a run', icon: 'drop', unlocked: true, unlocked_at: '2026-03-07T12:00:00Z', progress: 1 },
      { id: 'night', name: 'Night Owl', description: 'Run after midnight', icon: 'moon', unlocked: false, progress: 0.456, progress_text: '5 / 11' },
      { id: 'odd', name: 'Mystery', description: 'Unknown sign', icon: 'kraken', unlocked: false, progress: 0 },
    ],
    unlocked: 1,
    total: 3,
    ...fields,
  };
}

export function emptyLeaderboard(fields: Partial<LeaderboardRecord> = {}): LeaderboardRecord {
  return { fastest_burns: [], highest_daily_spend: [], max_burn_rates: [], most_tasks_daily: [], ...fields };
}
