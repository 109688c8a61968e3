// Records the API cannot make, written straight into the daemon's database
// (it reads them fresh; reload the page to see them): finished runs and their
// logs, pull requests, human requests, agent comments, usage readings.
// Never a run as "starting", "running" or "resuming": reconciliation would
// finish it at the next tick.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Daemon } from './daemon';

// A value as an SQL literal: numbers as they are, text quoted, booleans 0/1.
function literal(v: string | number | boolean | null): string {
  if (v === null) return 'NULL';
  if (typeof v === 'boolean') return v ? '1' : '0';
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new Error(`not a finite number: ${v}`);
    return String(v);
  }
  return `'${v.replaceAll("'", "''")}'`;
}

type Row = Record<string, string | number | boolean | null>;

// Inserts one row and yields its id.
export function insert(d: Daemon, table: string, row: Row): number {
  if (!/^[a-z_]+$/.test(table) || Object.keys(row).some((k) => !/^[a-z_]+$/.test(k)))
    throw new Error(`bad table or column name in ${table}`);
  const cols = Object.keys(row);
  const out = d.sql(
    `INSERT INTO ${table} (${cols.join(', ')}) VALUES (${cols.map((c) => literal(row[c])).join(', ')}); SELECT last_insert_rowid();`,
  );
  return Number(out.trim().split('\n').pop());
}

// An RFC 3339 time (seconds, UTC) some minutes before now.
export function minutesAgo(n: number): string {
  return new Date(Date.now() - n * 60_000).toISOString().replace(/\.\d+Z$/, 'Z');
}

export interface RunFields {
  task_id: number;
  status?: 'succeeded' | 'errored' | 'timed_out' | 'rate_limited' | 'abandoned';
  cost_usd?: number;
  num_turns?: number;
  started_at?: string;
  ended_at?: string;
  model?: string;
  lines_added?: number;
  lines_removed?: number;
  session_id?: string;
  branch?: string;
  error?: string;
  pr_url?: string;
  attempt?: number;
}

export function seedRun(d: Daemon, fields: RunFields): number {
  return insert(d, 'runs', {
    status: 'succeeded',
    started_at: minutesAgo(30),
    ended_at: minutesAgo(10),
    ...fields,
  } as Row);
}

// The run's log as the agent's stream-json lines, one object per line.
export function writeRunLog(d: Daemon, runId: number, events: readonly unknown[]): void {
  const dir = join(d.dataDir, 'logs');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `run-${runId}.jsonl`), events.map((e) => JSON.stringify(e)).join('\n') + '\n');
}

export interface PRFields {
  task_id: number;
  run_id?: number;
  repo?: string;
  branch?: string;
  pr_url: string;
  pr_state?: string;
  pr_is_draft?: boolean;
  lines_added?: number;
  lines_removed?: number;
}

export function seedPR(d: Daemon, fields: PRFields): number {
  return insert(d, 'task_prs', { ...fields } as Row);
}

export interface RequestFields {
  task_id: number;
  run_id?: number;
  kind: 'question' | 'demo' | 'capture_approval';
  title?: string;
  body?: string;
  live?: boolean;
  created_at?: string;
}

export function seedRequest(d: Daemon, fields: RequestFields): number {
  return insert(d, 'human_requests', { ...fields } as Row);
}

export function seedComment(
  d: Daemon,
  fields: { task_id: number; body: string; author?: 'user' | 'agent'; created_at?: string },
): number {
  return insert(d, 'task_comments', { author: 'agent', ...fields } as Row);
}

// A status the API refuses to set by hand (awaiting_human, pr_created, failed...).
export function forceStatus(d: Daemon, taskId: number, status: string): void {
  d.sql(`UPDATE tasks SET status = ${literal(status)} WHERE id = ${Math.trunc(taskId)};`);
}

// Usage readings every `step` seconds over the last `hours`, the newest now.
export function seedSnapshots(d: Daemon, hours: number, step = 60): void {
  const n = Math.floor((hours * 3600) / step);
  d.sql(`
    WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < ${n - 1})
    INSERT INTO usage_snapshots (captured_at, five_hour_util, seven_day_util)
    SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('-%d seconds', i * ${step})),
           (i % 300) / 3.0, 30 + (i % 200) / 10.0
    FROM k;`);
}
