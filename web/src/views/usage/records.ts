// The records of the usage endpoints as the panels read them; the client
// types them loosely, and a field the daemon left out stays undefined.

export interface StreakRecord {
  current_streak: number;
  longest_streak: number;
  longest_start?: string;
  longest_end?: string;
  active_days: number;
  first_day?: string;
  total_runs: number;
  total_tasks: number;
  total_cost_usd: number;
  lines_added: number;
  lines_removed: number;
}

export interface Achievement {
  id: string;
  name: string;
  description: string;
  icon: string;
  unlocked: boolean;
  unlocked_at?: string;
  progress?: number;
  progress_text?: string;
}

export interface AchievementsRecord {
  achievements: Achievement[] | null;
  unlocked: number;
  total: number;
}

export interface FastestBurn {
  rank: number;
  started_at: string;
  duration_s: number;
  is_today?: boolean;
}

export interface DailySpend {
  rank: number;
  date: string;
  peak_spend: number;
  is_today?: boolean;
}

export interface BurnRate {
  rank: number;
  date: string;
  rate_per_h: number;
  is_today?: boolean;
}

export interface TasksDay {
  rank: number;
  date: string;
  count: number;
  is_today?: boolean;
}

export interface LeaderboardRecord {
  fastest_burns?: FastestBurn[] | null;
  highest_daily_spend?: DailySpend[] | null;
  max_burn_rates?: BurnRate[] | null;
  most_tasks_daily?: TasksDay[] | null;
  today_fastest_burn?: FastestBurn;
  today_daily_spend?: DailySpend;
  today_max_burn_rate?: BurnRate;
  today_most_tasks?: TasksDay;
}
