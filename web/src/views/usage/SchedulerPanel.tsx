import type { ReactNode } from 'react';
import type { RunSummary, StatusInfo } from '../../api/types';
import {
  formatClockTime,
  formatDuration,
  formatRelativeTime,
  formatResetIn,
  formatTimestamp,
  formatWeekdayTime,
  parseTime,
} from '../../lib/format';
import { nowTicker } from '../../lib/ticker';
import { useUsageStore, UsageStore } from '../../stores';
import { Badge, Card, CardBody, Spinner } from '../../ui';
import { statusTime } from './formats';
import { useOnMount } from './panel';

// The daemon sends IDLE, OPEN or SATURATED; only the two busy states get a
// colour of their own.
const STATE_VARIANTS: Record<string, string> = { open: 'running', saturated: 'rate_limited' };

export function stateBadgeVariant(state: string): string {
  return Object.hasOwn(STATE_VARIANTS, state) ? STATE_VARIANTS[state] : 'default';
}

function Pair({ label, children }: { label: string; children: ReactNode }) {
  return (
    <span className="usage-scheduler__pair">
      <span className="usage-scheduler__label">{label}</span>
      <span className="usage-scheduler__value">{children}</span>
    </span>
  );
}

function RunChip({ run, now }: { run: RunSummary; now: number }) {
  const started = statusTime(run.started_at);
  const startedMs = parseTime(started);
  const elapsed = startedMs === null ? 0 : now - startedMs;
  return (
    <span className="usage-running__chip">
      <span className="usage-running__id">QL{run.task_id}</span>
      <span className="usage-running__title" title={run.title}>
        {run.title}
      </span>
      <span className="usage-running__attempt">att {run.attempt}</span>
      {elapsed > 0 && <span className="usage-running__elapsed">{formatDuration(elapsed)}</span>}
      {started && (
        <span className="usage-running__started" title={`started ${formatTimestamp(started)}`}>
          @ {formatClockTime(started, now)}
        </span>
      )}
    </span>
  );
}

function SchedulerCard({ status, now }: { status: StatusInfo; now: number }) {
  const state = status.window_state ?? '';
  const batch = status.batch;
  const resets = statusTime(status.resets_at);
  const weekly = statusTime(status.seven_day_resets_at);
  const weekday = formatWeekdayTime(weekly || null);
  const retry = statusTime(status.rate_limit_until);
  const runs = status.running_runs ?? [];
  return (
    <>
      <Card className="usage-scheduler">
        <CardBody>
          <h2 className="usage-scheduler__title">Scheduler</h2>
          <div className="usage-scheduler__pairs">
            <Pair label="State">
              <Badge variant={stateBadgeVariant(state.toLowerCase())}>{state}</Badge>
            </Pair>
            {batch && (
              <>
                <Pair label="Slots">
                  {batch.running_count}/{batch.parallel_n}
                </Pair>
                <Pair label="Launched">{batch.launched_this_window}</Pair>
                <Pair label="Window cost">${(batch.window_cost ?? 0).toFixed(2)}</Pair>
              </>
            )}
            {status.next_candidate && <Pair label="Next">{status.next_candidate}</Pair>}
            {resets && <Pair label="5h resets">{formatRelativeTime(resets, now)}</Pair>}
            {weekday && (
              <Pair label="7d resets">
                {weekday} ({formatResetIn(weekly, now)})
              </Pair>
            )}
          </div>
          {status.blocked_reason && <div className="usage-scheduler__warning">blocked: {status.blocked_reason}</div>}
          {retry && (
            <div className="usage-scheduler__warning">
              usage API rate limited (attempt {status.rate_limit_attempt ?? 0}), retry {formatRelativeTime(retry, now)}
            </div>
          )}
        </CardBody>
      </Card>
      {runs.length > 0 && (
        <Card className="usage-running">
          <CardBody>
            <h2 className="usage-scheduler__title">Running</h2>
            <div className="usage-running__chips">
              {runs.map((run) => (
                <RunChip key={run.run_id} run={run} now={now} />
              ))}
            </div>
          </CardBody>
        </Card>
      )}
    </>
  );
}

export function SchedulerPanel() {
  const status = useUsageStore((s) => s.status);
  const now = nowTicker(5000);
  useOnMount(() => void UsageStore.getState().fetchStatus());
  if (!status) {
    return (
      <Card className="usage-spinner">
        <Spinner size="md" />
      </Card>
    );
  }
  return <SchedulerCard status={status} now={now} />;
}
