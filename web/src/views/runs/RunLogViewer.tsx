import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { highlightMatch } from '../../lib/highlight';
import { RunStore, useResyncs, useRunStore } from '../../stores';
import { Input, Switch } from '../../ui';
import { RunEventList } from './RunEventList';
import { rawLogLines } from './runText';

export const LIVE_POLL_MS = 3000;

export interface RunLogViewerProps {
  runId: number;
  /** The run is still working: re-fetch on a timer. */
  live: boolean;
}

export function RunLogViewer({ runId, live }: RunLogViewerProps) {
  const [raw, setRaw] = useState(false);
  const [search, setSearch] = useState('');
  const log = useRunStore((s) => s.activeRunLog);
  const events = useRunStore((s) => s.activeRunEvents);
  const areaRef = useRef<HTMLDivElement>(null);
  const lastSize = useRef(0);

  const resyncs = useResyncs();
  useEffect(() => {
    const load = () => {
      const store = RunStore.getState();
      // A read that fails leaves the shown content; the next tick tries again.
      (raw ? store.fetchLog(runId) : store.fetchEvents(runId)).catch(() => undefined);
    };
    load();
    if (!live) return;
    const timer = setInterval(load, LIVE_POLL_MS);
    return () => clearInterval(timer);
  }, [runId, raw, live, resyncs]);

  // All viewers share the store's log, so the one going away empties it.
  useEffect(() => () => RunStore.getState().clearActiveLog(), []);

  const size = raw ? log.length : events.length;
  useLayoutEffect(() => {
    const area = areaRef.current;
    if (area && size > lastSize.current) area.scrollTop = area.scrollHeight;
    lastSize.current = size;
  }, [size]);

  const lines = raw ? rawLogLines(log, search) : [];
  return (
    <div className="run-log">
      <div className="run-log__bar">
        <Switch checked={raw} onChange={setRaw} label="Raw log" />
        <Input
          className="run-log__search"
          placeholder="Search log..."
          value={search}
          onChange={(ev) => setSearch(ev.target.value)}
        />
      </div>
      <div className="run-log__area" ref={areaRef}>
        {raw ? (
          lines.length === 0 ? (
            <div className="run-log__empty">No log output</div>
          ) : (
            <pre className="run-log__raw">{highlightMatch(lines.join('\n'), search)}</pre>
          )
        ) : (
          <RunEventList events={events} search={search} />
        )}
      </div>
    </div>
  );
}
