// The stats line of a task row.

export function formatTaskCost(dollars: number): string {
  if (dollars === 0) return '$0';
  if (dollars < 0.01) return '<$0.01';
  return `$${dollars.toFixed(2)}`;
}

export function formatLineDelta(added: number, removed: number): string {
  if (added === 0 && removed === 0) return '0 lines';
  const parts: string[] = [];
  if (added > 0) parts.push(`+${added}`);
  if (removed > 0) parts.push(`-${removed}`);
  return parts.join(' ');
}

export function formatWallClock(seconds: number): string {
  if (seconds <= 0) return '0s';
  const whole = Math.floor(seconds);
  if (whole >= 3600) return `${Math.floor(whole / 3600)}h ${Math.floor((whole % 3600) / 60)}m`;
  if (whole >= 60) return `${Math.floor(whole / 60)}m`;
  return `${whole}s`;
}
