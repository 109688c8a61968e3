import { useEffect, useRef, useState, type ReactNode } from 'react';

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

// Asks once per mount and keeps the answer; failures are ignored by the
// panels (they stay hidden). The guard keeps StrictMode's second effect run
// from asking again.
export function useFetchOnce<T>(fetch: () => Promise<T>): Fetched<T> {
  const [result, setResult] = useState<Fetched<T>>({ state: 'loading' });
  const asked = useRef(false);
  const fetchRef = useRef(fetch);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    fetchRef.current().then(
      (record) => setResult({ state: 'done', record }),
      () => setResult({ state: 'failed' }),
    );
  }, []);
  return result;
}

// Runs an action once per mount (StrictMode runs effects twice in development).
export function useOnMount(action: () => void): void {
  const done = useRef(false);
  const actionRef = useRef(action);
  useEffect(() => {
    if (done.current) return;
    done.current = true;
    actionRef.current();
  }, []);
}
