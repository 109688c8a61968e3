// Texts of the runs table and the raw log, kept apart from the components so
// the task page can share them.
import type { Run } from '../../api/types';
import { formatDuration, parseTime } from '../../lib/format';
import { isActiveRunStatus } from '../../lib/labels';

/** "$" and exactly four decimals. */
export function formatCost(cost: number | null | undefined): string {
  const value = typeof cost === 'number' && Number.isFinite(cost) ? cost : 0;
  return `$${value.toFixed(4)}`;
}

/** The Dur cell: run length, time so far for an active run, else "-". */
export function runDuration(run: Pick<Run, 'status' | 'started_at' | 'ended_at'>, now: number): string {
  const start = parseTime(run.started_at);
  if (start === null) return '-';
  if (run.ended_at) {
    const end = parseTime(run.ended_at);
    return end === null ? '-' : formatDuration(end - start);
  }
  return isActiveRunStatus(run.status) ? formatDuration(now - start) : '-';
}

export type RunStatusColour = 'amber' | 'sage' | 'muted';

export function runStatusColour(status: string): RunStatusColour {
  if (isActiveRunStatus(status)) return 'amber';
  if (status === 'done' || status === 'succeeded') return 'sage';
  return 'muted';
}

// The agent's start-up lines say nothing a reader of the log needs.
const SESSION_BANNER = /^session=[0-9a-f-]+\s+model=/;

function isStartupLine(line: string): boolean {
  if (SESSION_BANNER.test(line)) return true;
  const trimmed = line.trim();
  if (!trimmed.startsWith('{')) return false;
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    return false;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return false;
  const obj = parsed as Record<string, unknown>;
  return obj.subtype === 'init' || (obj.type === 'system' && obj.session_id !== undefined);
}

/** The raw log's lines to show: start-up lines dropped, and with a search only the lines holding it (any case, literally). */
export function rawLogLines(log: string, search: string): string[] {
  if (!log) return [];
  const lines = log.split(/\r?\n/);
  // The log ends with a line break; that makes no line of its own.
  if (lines[lines.length - 1] === '') lines.pop();
  const needle = search.toLowerCase();
  return lines.filter((line) => !isStartupLine(line) && (!needle || line.toLowerCase().includes(needle)));
}
