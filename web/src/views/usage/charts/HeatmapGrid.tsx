import { useMemo, useState } from 'react';
import { chartColors, heatLevels } from './colors';
import { heatCellSize, heatLevel, heatmapWeeks, monthLabels, utcDay } from './days';
import { useElementWidth } from './elementWidth';

const GAP = 2;
const WEEKDAYS = ['Mon', '', 'Wed', '', 'Fri', '', ''];
const TIP_WIDTH = 120;

interface Tip {
  day: string;
  spend: number;
  left: number;
  top: number;
}

// Where the floating box goes: right of the cell, or left when it would pass
// the window's right edge.
export function heatTipPosition(cell: DOMRect, windowWidth: number): { left: number; top: number } {
  const right = cell.right + 4;
  const left = right + TIP_WIDTH > windowWidth ? Math.max(4, cell.left - 124) : right;
  return { left, top: cell.top - 4 };
}

// The 13-week calendar of daily spend (TOKEN ACTIVITY's body).
export function HeatmapGrid({ totals, now }: { totals: ReadonlyMap<string, number>; now: number }) {
  const [ref, width] = useElementWidth<HTMLDivElement>();
  const [tip, setTip] = useState<Tip | null>(null);
  const weeks = useMemo(() => heatmapWeeks(now), [now]);
  const months = useMemo(() => monthLabels(weeks), [weeks]);
  const top = Math.max(0, ...totals.values());
  const today = utcDay(now);
  const s = heatCellSize(width || null);
  const cell = { width: s, height: s };

  return (
    <div ref={ref} className="heatmap">
      <div className="heatmap__months" style={{ height: 12 }}>
        {months.map((m) => (
          <span key={m.column} className="heatmap__month" style={{ left: 28 + m.column * (s + GAP) }}>
            {m.name}
          </span>
        ))}
      </div>
      <div className="heatmap__body" style={{ gap: GAP }}>
        <div className="heatmap__weekdays" style={{ width: 26, gap: GAP }}>
          {WEEKDAYS.map((name, r) => (
            <span key={r} className="heatmap__weekday" style={{ height: s, lineHeight: `${s}px` }}>
              {name}
            </span>
          ))}
        </div>
        {weeks.map((column, c) => (
          <div key={c} className="heatmap__column" style={{ gap: GAP }}>
            {/* Keyed by row: around a daylight-saving change a UTC day can appear twice. */}
            {column.map((d, r) => {
              if (d.future) return <span key={r} className="heatmap__cell heatmap__cell--future" style={cell} />;
              const spend = totals.get(d.day) ?? 0;
              return (
                <span
                  key={r}
                  className="heatmap__cell"
                  data-day={d.day}
                  style={{
                    ...cell,
                    background: heatLevels[heatLevel(spend, top)],
                    outline: d.day === today ? `1px solid ${chartColors.todayOutline}` : undefined,
                    cursor: spend > 0 ? 'pointer' : undefined,
                  }}
                  onMouseEnter={
                    spend > 0
                      ? (e) => {
                          const box = heatTipPosition(e.currentTarget.getBoundingClientRect(), window.innerWidth);
                          setTip({ day: d.day, spend, ...box });
                        }
                      : undefined
                  }
                  onMouseLeave={spend > 0 ? () => setTip(null) : undefined}
                />
              );
            })}
          </div>
        ))}
      </div>
      <div className="heatmap__legend">
        <span>Less</span>
        {heatLevels.map((color) => (
          <span key={color} className="heatmap__cell" style={{ ...cell, background: color }} />
        ))}
        <span>More</span>
      </div>
      {tip && (
        <div className="heatmap__tip" role="tooltip" style={{ left: tip.left, top: tip.top, width: TIP_WIDTH }}>
          <div>${tip.spend.toFixed(2)}</div>
          <div>{tip.day}</div>
        </div>
      )}
    </div>
  );
}
