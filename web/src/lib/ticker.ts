import { useEffect, useState } from 'react';

/**
 * The current time in milliseconds, refreshed every intervalMs so that the
 * calling view redraws. Views show time-dependent text only once data has
 * arrived, so the prerendered empty frame never depends on this value.
 */
export function nowTicker(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}
