import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../api/client';
import { CanvasChart, drawHistory, type HistoryPoint } from './charts';
import { useResyncs } from '../../stores/connection';
import { UsagePanel } from './panel';
import { RangeButtons } from './RangeButtons';

const RANGES = [
  { label: '6H', value: 6 },
  { label: '24H', value: 24 },
  { label: '3D', value: 72 },
  { label: '7D', value: 168 },
] as const;

type Hours = (typeof RANGES)[number]['value'];

const HEIGHT = 160;

export const UsageHistoryChart = memo(function UsageHistoryChart() {
  const [hours, setHours] = useState<Hours>(24);
  const [points, setPoints] = useState<HistoryPoint[]>([]);
  const latest = useRef(0);
  const askedFor = useRef<string | null>(null);
  const resyncs = useResyncs();

  useEffect(() => {
    // StrictMode runs the effect twice; one request per range is enough.
    const ask = `${hours}/${resyncs}`;
    if (askedFor.current === ask) return;
    askedFor.current = ask;
    // Only the answer to the newest request counts: a slow 7D answer must
    // not land after the 6H one the user switched to.
    const asked = ++latest.current;
    api()
      .getUsageHistory(hours)
      .then(
        (list: HistoryPoint[] | null) => {
          if (asked === latest.current) setPoints(list ?? []);
        },
        () => {
          // Keep the previous points.
        },
      );
  }, [hours]);

  const draw = useCallback(
    (ctx: CanvasRenderingContext2D, w: number, h: number) => drawHistory(ctx, w, h, points),
    [points],
  );

  return (
    <UsagePanel
      title="BURN RATE"
      aside={<RangeButtons ranges={RANGES} value={hours} onChange={setHours} />}
    >
      {points.length < 2 ? (
        <div className="usage-chart__empty" style={{ height: HEIGHT }}>
          Collecting data...
        </div>
      ) : (
        <CanvasChart height={HEIGHT} draw={draw} />
      )}
    </UsagePanel>
  );
});
