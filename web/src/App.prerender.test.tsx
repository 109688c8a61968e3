// @vitest-environment node
// The build prerenders the empty frame in Node: no window, no document.
import { StrictMode } from 'react';
import { renderToString } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import App from './App';

describe('prerendered frame', () => {
  it('renders without a browser and shows the empty frame', () => {
    expect(typeof window).toBe('undefined');
    const html = renderToString(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    const text = html.replace(/<[^>]*>/g, '|');
    const pieces = text.split('|').filter((t) => t.trim() !== '');
    // in page order
    expect(pieces).toEqual([
      'quorlane',
      'Help',
      'Add +',
      '0',
      '%',
      '--',
      'TASKS',
      'RUNS',
      'USAGE',
      'CONFIG',
      '+ Add',
      'Active',
      'Backlog',
      'Completed',
      'Dismissed',
      'Failed',
      'All',
      'No active tasks',
      'WEEKLY BURN',
      '7D',
      '0%',
    ]);
    expect(html).toMatch(/<div class="frame-header__brand" style="color:#8a8378">/);
    expect(html).toMatch(/<button type="button" class="frame-tabs__tab frame-tabs__tab--current">TASKS<\/button>/);
    expect(html).toContain('aria-pressed="true">Active</button>');
    for (const anchor of ['burn-bar', 'tabs', 'add-task', 'task-list']) expect(html).toContain(`data-tour="${anchor}"`);
  });
});
