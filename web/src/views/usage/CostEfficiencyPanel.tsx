import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../../api/client';
import {
  buildCostSeries,
  costDays,
  CostLineChart,
  formatUnitCost,
  type CostEfficiencyRecord,
  type CostSeries,
} from './charts';
import { useResyncs } from '../../stores/connection';
import { UsagePanel } from './panel';
import { RangeButtons, ToggleButton } from './RangeButtons';

const RANGES = [
  { label: '7D', value: 7 },
  { label: '30D', value: 30 },
  { label: '90D', value: 90 },
] as const;

type Days = (typeof RANGES)[number]['value'];

function Swatch({ color, size }: { color: string; size: number }) {
  return <span className="usage-cost__swatch" style={{ background: color, width: size, height: size }} />;
}

export function CostLegend({ series }: { series: readonly CostSeries[] }) {
  return (
    <div className="usage-cost__legend">
      {series.map((s) => (
        <span key={s.model} className="usage-cost__legend-item">
          <Swatch color={s.color} size={8} />
          <span className="usage-cost__legend-label">{s.label}</span>
          {s.total && (
            <span className="usage-cost__legend-total">
              {formatUnitCost(s.total.cost_per_task)}/task · {formatUnitCost(s.total.cost_per_line)}/line
            </span>
          )}
        </span>
      ))}
    </div>
  );
}

export function CostTable({ series }: { series: readonly CostSeries[] }) {
  return (
    <div className="usage-cost__table-wrap">
      <table className="usage-cost__table">
        <thead>
          <tr>
            {['MODEL', 'RUNS', 'TASKS', 'SPEND', 'LINES', '$/TASK', '$/LINE'].map((h) => (
              <th key={h}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {series.map((s) => (
            <tr key={s.model}>
              <td>
                <Swatch color={s.color} size={8} /> {s.label}
              </td>
              <td>{s.total?.runs ?? 0}</td>
              <td>{s.total?.tasks ?? 0}</td>
              <td>{formatUnitCost(s.total?.cost_usd ?? 0)}</td>
              <td>{(s.total?.lines_changed ?? 0).toLocaleString()}</td>
              <td>{formatUnitCost(s.total?.cost_per_task ?? 0)}</td>
              <td>{formatUnitCost(s.total?.cost_per_line ?? 0)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="usage-cost__note">Totals sum each day&apos;s bucket, so a task worked on two days counts twice.</p>
    </div>
  );
}

const BLOCK_HEIGHT = 120;
const EMPTY: CostEfficiencyRecord = { models: [], points: [], totals: [] };

export const CostEfficiencyPanel = memo(function CostEfficiencyPanel() {
  const [range, setRange] = useState<Days>(30);
  const [table, setTable] = useState(false);
  const [answer, setAnswer] = useState<{ record: CostEfficiencyRecord; days: string[] } | null>(null);
  const latest = useRef(0);
  const askedFor = useRef<string | null>(null);
  const resyncs = useResyncs();

  useEffect(() => {
    // StrictMode runs the effect twice; one request per range is enough.
    const ask = `${range}/${resyncs}`;
    if (askedFor.current === ask) return;
    askedFor.current = ask;
    const asked = ++latest.current;
    api()
      .getCostEfficiency(range)
      .then(
        (record) => {
          if (asked !== latest.current) return;
          const known = (record ?? EMPTY) as unknown as CostEfficiencyRecord;
          setAnswer({ record: known, days: costDays(range, Date.now()) });
        },
        () => {
          // Keep "Loading..." or the previous record.
        },
      );
  }, [range]);

  const view = useMemo(() => {
    if (!answer) return null;
    const perTask = buildCostSeries(answer.record, answer.days, 'tasks');
    const perLine = buildCostSeries(answer.record, answer.days, 'lines_changed');
    return { days: answer.days, perTask, perLine, listed: perTask.length >= perLine.length ? perTask : perLine };
  }, [answer]);

  const controls = (
    <>
      <ToggleButton label="TABLE" on={table} onClick={() => setTable((t) => !t)} />
      <RangeButtons ranges={RANGES} value={range} onChange={setRange} />
    </>
  );

  let body;
  if (!view || (view.perTask.length === 0 && view.perLine.length === 0)) {
    body = (
      <div className="usage-chart__empty" style={{ height: BLOCK_HEIGHT }}>
        {view ? 'No completed runs in this range' : 'Loading...'}
      </div>
    );
  } else {
    body = (
      <>
        <CostLegend series={view.listed} />
        {table ? (
          <CostTable series={view.listed} />
        ) : (
          <div className="usage-cost__charts">
            <CostLineChart title="COST PER TASK" unit="$/task" days={view.days} series={view.perTask} />
            <CostLineChart title="COST PER LINE OF CODE" unit="$/line" days={view.days} series={view.perLine} />
          </div>
        )}
      </>
    );
  }

  return (
    <UsagePanel title="COST EFFICIENCY" aside={controls}>
      {body}
    </UsagePanel>
  );
});
