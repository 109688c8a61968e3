-- The limit the agent CLI refused a run by: its rateLimitType ("five_hour",
-- "seven_day_opus", ...), "account" when it named none; empty for every other
-- run, suspended ones included.
ALTER TABLE runs ADD COLUMN rate_limit_type TEXT NOT NULL DEFAULT '';

-- The launch holds read the limited runs whose reset lies ahead, and
-- whether their task ran again since.
CREATE INDEX idx_runs_limit_hold ON runs(rate_limit_reset_at) WHERE status = 'rate_limited';
CREATE INDEX idx_runs_task ON runs(task_id);
