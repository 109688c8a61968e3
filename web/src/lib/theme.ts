// The thirteen colour tokens; base.css declares the same values as custom
// properties (--surface ... --muted) for the style sheet.
export const theme = {
  surface: '#1c1b19',
  elevated: '#262523',
  raised: '#343230',
  warm: '#5c5347',
  amber: '#f59e0b',
  gold: '#fbbf24',
  rust: '#c47a2a',
  sage: '#a3b18a',
  danger: '#ef4444',
  merged: '#a78bfa',
  primary: '#f5f2ed',
  dim: '#8a8378',
  muted: '#6b6560',
} as const;

export type Token = keyof typeof theme;
