ALTER TABLE runs ADD COLUMN rate_limit_reset_at TEXT NOT NULL DEFAULT '';
