// Amounts per task or per line span six orders of magnitude, so the number of
// decimals follows the size.
export function formatUnitCost(x: number): string {
  if (x === 0) return '--';
  if (x >= 100) return '$' + Math.round(x);
  if (x >= 10) return '$' + x.toFixed(1);
  if (x >= 1) return '$' + x.toFixed(2);
  if (x >= 0.1) return '$' + x.toFixed(3);
  if (x >= 0.0001) return '$' + x.toFixed(4);
  return '$' + x.toFixed(6);
}

// Axis labels drop the padding zeros: $0.0250 reads $0.025, $10.0 reads $10.
export function axisUnitCost(v: number): string {
  if (v === 0) return '$0';
  const text = formatUnitCost(v);
  return text.includes('.') ? text.replace(/0+$/, '').replace(/\.$/, '') : text;
}

// P / step like 0.07 / 0.01 comes out as 7.000000000000001; without the
// rounding ceil would add a whole step.
const tidy = (x: number) => Math.round(x * 1e9) / 1e9;

export interface NiceScale {
  max: number;
  step: number;
}

export function niceScale(peak: number): NiceScale {
  const d = Math.floor(Math.log10(peak));
  for (const m of [1, 2, 2.5, 5, 10]) {
    const step = m * Math.pow(10, d - 1);
    const count = Math.ceil(tidy(peak / step));
    if (count >= 2 && count <= 5) return { max: count * step, step };
  }
  const step = Math.pow(10, d);
  return { max: Math.ceil(tidy(peak / step)) * step, step };
}
