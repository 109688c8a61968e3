import { render, screen } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { theme } from '../../../lib/theme';
import { ForecastBadge } from './ForecastBadge';

const rgb = (hex: string) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

describe('ForecastBadge', () => {
  test.each([
    ['ready', theme.sage],
    ['running', theme.sage],
    ['session_exhausted', theme.amber],
    ['weekly_exhausted', theme.amber],
    ['weekly_backoff', theme.amber],
    ['attempt_cap', theme.danger],
    ['stale_usage_data', theme.danger],
    ['no_usage_data', theme.danger],
    ['parallel_full', theme.dim],
  ])('%s is drawn in %s with the reason as text and tooltip', (code, colour) => {
    render(<ForecastBadge entry={{ task_id: 1, action: 'wait', reason_code: code, reason: `why ${code}` }} />);
    const badge = screen.getByText(`why ${code}`);
    expect(badge.getAttribute('title')).toBe(`why ${code}`);
    expect(badge.style.color).toBe(rgb(colour));
  });

  test('an unknown code sits on a muted tint', () => {
    render(<ForecastBadge entry={{ task_id: 1, action: 'wait', reason_code: 'new_code', reason: 'later' }} />);
    expect(screen.getByText('later').style.background).toContain(rgb(theme.muted).slice(4, -1));
  });
});
