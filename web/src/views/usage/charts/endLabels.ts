// Labels at the right end of the cost lines: 11 px apart, kept between 12 and
// 106 so none leaves the 130 px canvas.
export interface EndPoint {
  x: number;
  y: number;
}

export interface PlacedLabel<T extends EndPoint> {
  point: T;
  labelY: number;
}

export const LABEL_GAP = 11;
const TOP = 12;
const BOTTOM = 106;

export function layoutEndLabels<T extends EndPoint>(points: readonly T[]): PlacedLabel<T>[] {
  const placed = [...points].sort((a, b) => a.y - b.y).map((point) => ({ point, labelY: point.y }));
  let previous = -Infinity;
  placed.forEach((p, i) => {
    p.labelY = i === 0 ? Math.max(p.point.y, TOP) : Math.max(p.point.y, previous + LABEL_GAP);
    previous = p.labelY;
  });
  if (placed.length && placed[placed.length - 1].labelY > BOTTOM) {
    let limit = BOTTOM;
    for (let i = placed.length - 1; i >= 0; i--) {
      placed[i].labelY = Math.min(placed[i].labelY, limit);
      limit = placed[i].labelY - LABEL_GAP;
    }
  }
  return placed;
}
