import { useCallback, useState, type MouseEvent } from 'react';
import { CanvasChart } from './CanvasChart';
import type { CostSeries } from './costSeries';
import { costPeak } from './costSeries';
import { COST_HEIGHT, costRightMargin, drawCost, hoveredDay } from './draw';
import { useElementWidth } from './elementWidth';
import { formatUnitCost } from './scale';

interface Hover {
  day: number;
  pointerX: number;
}

// One cost chart: title and unit above, the canvas, and a box for the
// hovered day.
export function CostLineChart({
  title,
  unit,
  days,
  series,
}: {
  title: string;
  unit: string;
  days: readonly string[];
  series: readonly CostSeries[];
}) {
  const [ref, width] = useElementWidth<HTMLDivElement>();
  const [hover, setHover] = useState<Hover | null>(null);
  const hoverDay = hover?.day ?? null;
  const draw = useCallback(
    (ctx: CanvasRenderingContext2D, w: number, h: number) => drawCost(ctx, w, h, days, series, hoverDay),
    [days, series, hoverDay],
  );
  const peak = costPeak(series);

  const onMove = (e: MouseEvent<HTMLDivElement>) => {
    const pointerX = e.clientX - e.currentTarget.getBoundingClientRect().left;
    setHover({ day: hoveredDay(pointerX, width, costRightMargin(series), days.length), pointerX });
  };

  const shown = hover ? series.filter((s) => s.values[hover.day] != null) : [];

  return (
    <div className="cost-chart">
      <div className="cost-chart__head">
        <span className="cost-chart__title">{title}</span>
        <span className="cost-chart__unit">{unit}</span>
      </div>
      {peak > 0 ? (
        <div ref={ref} className="cost-chart__plot" onMouseMove={onMove} onMouseLeave={() => setHover(null)}>
          <CanvasChart height={COST_HEIGHT} draw={draw} />
          {hover && shown.length > 0 && (
            <div
              className="cost-chart__tip"
              role="tooltip"
              style={{ top: 4, left: Math.min(Math.max(hover.pointerX + 10, 0), Math.max(0, width - 150)) }}
            >
              <div className="cost-chart__tip-day">{days[hover.day]}</div>
              {shown.map((s) => (
                <div key={s.model} className="cost-chart__tip-row">
                  <span className="cost-chart__swatch" style={{ background: s.color }} />
                  <span className="cost-chart__tip-label">{s.label}</span>
                  <span className="cost-chart__tip-value">{formatUnitCost(s.values[hover.day] as number)}</span>
                </div>
              ))}
            </div>
          )}
        </div>
      ) : (
        <div className="cost-chart__empty" style={{ height: COST_HEIGHT }}>
          Nothing measurable in this range
        </div>
      )}
    </div>
  );
}
