-- The queue is read by status in launch order, and the usage readings by
-- time (the newest one on every status read, a window for the history):
-- without these, each read scans and sorts the whole table.
CREATE INDEX IF NOT EXISTS idx_tasks_status_order ON tasks(status, sort_order, id);
CREATE INDEX IF NOT EXISTS idx_usage_snapshots_captured ON usage_snapshots(captured_at);
