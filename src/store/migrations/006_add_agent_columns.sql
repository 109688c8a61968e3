-- Agent mode: where the agent says it worked.
ALTER TABLE runs ADD COLUMN agent_repo TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN agent_worked_in TEXT NOT NULL DEFAULT '';
