import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { Run } from '../../api/types';
import { RunStore, useResyncs, useRunStore } from '../../stores';

// One block of the column: a surface panel with its title in small bold
// capitals and, optionally, something on the title's right.
export function UsagePanel({
  title,
  aside,
  className,
  children,
}: {
  title: string;
  aside?: ReactNode;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <section className={`usage-panel${className ? ` ${className}` : ''}`}>
      <header className="usage-panel__head">
        <h2 className="usage-panel__title">{title}</h2>
        {aside !== undefined && <div className="usage-panel__aside">{aside}</div>}
      </header>
      {children}
    </section>
  );
}

export type Fetched<T> = { state: 'loading' } | { state: 'failed' } | { state: 'done'; record: T };

// Runs an action once per mount and again after each outage of the event
// stream (StrictMode runs effects twice in development).
export function useOnMount(action: () => void): void {
  const done = useRef<number | null>(null);
  const actionRef = useRef(action);
  const resyncs = useResyncs();
  useEffect(() => {
    if (done.current === resyncs) return;
    done.current = resyncs;
    actionRef.current();
  }, [resyncs]);
}

// Asks once per mount (and after an outage) and keeps the answer; failures
// are ignored by the panels (they stay hidden), and a failed read again
// keeps what was shown.
export function useFetchOnce<T>(fetch: () => Promise<T>): Fetched<T> {
  const [result, setResult] = useState<Fetched<T>>({ state: 'loading' });
  const fetchRef = useRef(fetch);
  useOnMount(() => {
    fetchRef.current().then(
      (record) => setResult({ state: 'done', record }),
      () => setResult((was) => (was.state === 'done' ? was : { state: 'failed' })),
    );
  });
  return result;
}

const NO_RUNS: Run[] = [];

// The newest `limit` runs of all tasks, asked for once per mount through the
// runs store; no runs until this mount's answer is in, and none if it failed.
export function useRecentRuns(limit: number): Run[] {
  const [asked, setAsked] = useState(0);
  useOnMount(() => setAsked(RunStore.getState().fetchRecentRuns(limit)));
  const recent = useRunStore((s) => s.recent[limit]);
  // A null answer counts as none.
  return recent !== undefined && recent.asked === asked ? (recent.runs ?? NO_RUNS) : NO_RUNS;
}
