// The daemon's records as its API sends them (snake-case keys).

export type TaskStatus =
  | 'backlog'
  | 'queued'
  | 'running'
  | 'resumable'
  | 'paused'
  | 'awaiting_human'
  | 'pr_created'
  | 'done'
  | 'dismissed'
  | 'failed';

export type TaskFilter = 'active' | 'backlog' | 'completed' | 'dismissed' | 'failed' | 'all';

export interface TaskPR {
  id: number;
  task_id: number;
  run_id: number;
  repo: string;
  branch: string;
  pr_url: string;
  worked_in: string;
  created_at: string;
  lines_added: number;
  lines_removed: number;
  pr_state: string;
  pr_is_draft: boolean;
  pr_checked_at: string;
  pr_probe_failures: number;
}

export interface Task {
  id: number;
  display_id: string;
  title: string;
  prompt: string;
  repo_path: string;
  size: string;
  model: string;
  sort_order: number;
  status: TaskStatus | string;
  created_at: string;
  updated_at: string;
  attempt_reset_run_id: number;
  summary?: string;
  latest_run_status?: string;
  latest_run_pr_url?: string;
  has_session: boolean;
  prs?: TaskPR[];
}

// What the task form sends to create or update a task.
export interface TaskFields {
  title: string;
  prompt?: string;
  repo_path?: string;
  size?: string;
  model?: string;
  status?: string;
}

export interface Run {
  id: number;
  task_id: number;
  session_id: string;
  worktree_path: string;
  branch: string;
  repo_path: string;
  pid: number;
  status: string;
  attempt: number;
  cost_usd: number;
  num_turns: number;
  pr_url: string;
  error: string;
  window_id: string;
  rate_limit_reset_at: string;
  started_at: string;
  ended_at: string;
  agent_repo: string;
  agent_worked_in: string;
  result_text?: string;
  model: string;
  lines_added: number;
  lines_removed: number;
}

export interface RunLogEvent {
  type: string;
  session_id?: string;
  model?: string;
  text?: string;
  tool_name?: string;
  input_summary?: string;
  input_full?: unknown;
  output?: string;
  cost_usd?: number;
  num_turns?: number;
  duration?: number;
  is_error?: boolean;
  message?: string;
  raw?: string;
}

export interface RunResume {
  run_id: number;
  session_id: string;
  worktree_path: string;
  claude_config_dir: string;
  command: string;
}

export interface Comment {
  id: number;
  task_id: number;
  author: 'user' | 'agent' | string;
  body: string;
  created_at: string;
  consumed_by_run: number;
}

export interface Attachment {
  id: number;
  task_id: number;
  filename: string;
  content_type: string;
  size_bytes: number;
  created_at: string;
}

export interface HumanRequest {
  id: number;
  task_id: number;
  run_id: number;
  kind: 'question' | 'demo' | 'capture_approval' | string;
  title: string;
  body: string;
  status: string;
  live: boolean;
  created_at: string;
  answered_at: string;
  response_comment_id?: number;
}

export interface ScopedWeekly {
  model: string;
  percent: number;
}

export interface UsageSnapshot {
  captured_at: string;
  five_hour_util: number;
  seven_day_util: number;
  five_hour_resets_at: string;
  seven_day_resets_at: string;
  seven_day_opus_util?: number;
  scoped_weekly?: ScopedWeekly[];
  raw_json: string;
}

// What the usage chart keeps of a reading.
export type UsageHistoryPoint = Pick<UsageSnapshot, 'captured_at' | 'five_hour_util'>;

export interface TaskStats {
  task_id: number;
  runs: number;
  cost_usd: number;
  lines_added: number;
  lines_removed: number;
  duration_sec: number;
  model: string;
}

export interface ModelInfo {
  id: string;
  name: string;
}

export interface RunSummary {
  run_id: number;
  task_id: number;
  title: string;
  attempt: number;
  started_at: string;
}

export interface ForecastEntry {
  task_id: number;
  action: string;
  reason_code: string;
  reason: string;
}

export interface BatchInfo {
  parallel_n: number;
  running_count: number;
  util_threshold: number;
  current_util: number;
  launched_this_window: number;
  window_cost: number;
  max_attempts: number;
  run_timeout_min: number;
  model: string;
}

export interface LimitInfo {
  kind: string;
  group: string;
  percent: number;
  severity: string;
  is_active: boolean;
  resets_at: string;
  scope_model?: string;
}

// The scheduler's status record with the server's pending_request_count.
export interface StatusInfo {
  window_state: string;
  five_hour_util: number;
  seven_day_util: number;
  resets_at: string;
  seven_day_resets_at?: string;
  captured_at?: string;
  running_count: number;
  running_runs: RunSummary[] | null;
  next_candidate?: string;
  blocked_reason?: string;
  blocked_reason_code?: string;
  backoff_until?: string;
  rate_limit_until?: string;
  rate_limit_attempt?: number;
  forecast?: ForecastEntry[] | null;
  batch?: BatchInfo;
  limits?: LimitInfo[];
  account: string;
  token_freshness?: string;
  pending_request_count: number;
}

export interface CaffeinateStatus {
  active: boolean;
  mode: string;
  started_at?: string;
  pid?: number;
  reason: string;
  uptime?: string;
  manual: boolean;
}

export interface Account {
  config_dir: string;
  label: string;
  source: string;
  keychain_suffix?: string;
  sandbox_keychain?: string;
  sandbox_password_file?: string;
  has_sandbox_keychain?: boolean;
  has_credentials_file?: boolean;
  active?: boolean;
}

export interface AccountsAnswer {
  active_config_dir: string;
  accounts: Account[];
}

export interface CheckoutResult {
  repo: string;
  branch: string;
  path: string;
  status: 'checked_out' | 'already' | 'skipped' | 'error' | string;
  detail: string;
}

export interface VoiceStatus {
  state: string;
  message?: string;
}

export interface Capture {
  id: number;
  task_id: number;
  request_id?: number;
  initiator: string;
  target_desc: string;
  mode: string;
  status: string;
  video_path?: string;
  transcript?: string;
  notes?: string;
  duration_sec: number;
  created_at: string;
  keyframes?: string[];
}

export interface CaptureFields {
  task_id: number;
  request_id?: number;
  initiator: string;
  target_desc: string;
  mode: string;
}

// Key to value, as GET /api/config answers.
export type ConfigRecord = Record<string, unknown>;

// The usage view's records; their fields are read by the views that show them.
export type LeaderboardData = Record<string, unknown>;
export type CostEfficiency = Record<string, unknown>;
export type StreakData = Record<string, unknown>;
export type AchievementsData = Record<string, unknown>;
