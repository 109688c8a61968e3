ALTER TABLE task_prs ADD COLUMN pr_probe_failures INTEGER NOT NULL DEFAULT 0;

-- Records probed before this column existed without ever getting a state
-- count as having failed often enough to be probed only rarely.
UPDATE task_prs SET pr_probe_failures = 12 WHERE pr_state = '' AND pr_checked_at != '';
