-- 1 for a run whose error makes its task wait before the next launch (the
-- waits grow with such runs in a row since the task's last success), so the
-- wait outlives a restart; 0 for every other run.
ALTER TABLE runs ADD COLUMN error_backoff INTEGER NOT NULL DEFAULT 0;

-- The plan asks which tasks had such a run end lately.
CREATE INDEX idx_runs_error_backoff ON runs(ended_at) WHERE error_backoff = 1;

-- The launch holds read the refusals that ended lately, whatever their reset.
CREATE INDEX idx_runs_refused_ended ON runs(ended_at)
  WHERE status = 'rate_limited' AND rate_limit_type != '';
