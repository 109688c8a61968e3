import type { ForecastEntry } from '../../../api/types';
import { theme, type Token } from '../../../lib/theme';

const COLOURS: Record<string, Token> = {
  ready: 'sage',
  running: 'sage',
  session_exhausted: 'amber',
  weekly_exhausted: 'amber',
  weekly_backoff: 'amber',
  attempt_cap: 'danger',
  stale_usage_data: 'danger',
  no_usage_data: 'danger',
};

export function forecastColour(reasonCode: string): Token {
  return Object.hasOwn(COLOURS, reasonCode) ? COLOURS[reasonCode] : 'dim';
}

export function ForecastBadge({ entry }: { entry: ForecastEntry }) {
  const known = Object.hasOwn(COLOURS, entry.reason_code);
  const colour = theme[forecastColour(entry.reason_code)];
  // Known codes tint their own colour; the rest sit on a muted tint.
  const tint = `${known ? colour : theme.muted}26`;
  return (
    <span className="forecast-badge" title={entry.reason} style={{ color: colour, background: tint }}>
      {entry.reason}
    </span>
  );
}
