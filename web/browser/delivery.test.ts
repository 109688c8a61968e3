// The page as the daemon delivers it: every unknown path answers the page,
// the empty frame is in the markup before any script runs, hydration keeps
// that markup, and the head, not-found page and icon are what the build made.

import { describe, expect, test } from 'vitest';
import { shot } from './support/browser';
import { soon } from './support/page';
import { browserSuite } from './support/suite';

const s = browserSuite();

const csp =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "connect-src 'self' http://127.0.0.1:* http://localhost:*; " +
  "img-src 'self' http://127.0.0.1:* data: blob:";

describe('delivery', () => {
  test('/ and any other path answer the same page with status 200', async () => {
    const answers = await Promise.all(['/', '/tasks/7', '/runs'].map((p) => fetch(s.daemon.origin + p)));
    const bodies = await Promise.all(answers.map((a) => a.text()));
    for (const a of answers) {
      expect(a.status).toBe(200);
      expect(a.headers.get('content-type')).toMatch(/^text\/html/);
    }
    expect(bodies[0]).toContain('<title>quorlane</title>');
    expect(new Set(bodies).size).toBe(1);
  });

  test('the head carries the page data, the policy and root-relative assets only', async () => {
    const html = await (await fetch(s.daemon.origin + '/')).text();
    // No inline script: every script element names a file below the root.
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [, attrs, body] of scripts) {
      expect(attrs).toMatch(/\bsrc="\/[^/]/);
      expect(body.trim()).toBe('');
    }
    for (const [, url] of html.matchAll(/\b(?:src|href)="([^"]*)"/g)) expect(url).toMatch(/^\/[^/]/);

    const { page } = await s.open({ javaScriptEnabled: false });
    await page.goto(s.daemon.origin + '/');
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: document.querySelector('meta[name="viewport"]')?.getAttribute('content'),
      description: document.querySelector('meta[name="description"]')?.getAttribute('content'),
      icon: document.querySelector('link[rel~="icon"]')?.getAttribute('href'),
      csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content'),
      styleSheets: document.querySelectorAll('link[rel="stylesheet"]').length,
    }));
    expect(head).toEqual({
      lang: 'en',
      charset: 'UTF-8',
      title: 'quorlane',
      viewport: 'width=device-width, initial-scale=1',
      description: 'Task queue and run manager for Claude Code agents',
      icon: '/favicon.ico',
      csp,
      styleSheets: 1,
    });
  });

  test('the empty frame shows with JavaScript disabled, on any path', async () => {
    const { page } = await s.open({ javaScriptEnabled: false });
    for (const path of ['/', '/tasks/7']) {
      await page.goto(s.daemon.origin + path);
      const burn = page.locator('[data-tour="burn-bar"]');
      await expect.poll(() => burn.innerText(), soon).toMatch(/^\s*0\s*%[\s\S]*--/);
      await expect(page.getByText('quorlane', { exact: true }).isVisible()).resolves.toBe(true);
      await expect(page.getByText('TASKS', { exact: true }).isVisible()).resolves.toBe(true);
      await expect(page.getByText('No active tasks', { exact: true }).isVisible()).resolves.toBe(true);
      for (const button of ['+ Add', 'Active', 'Backlog', 'Completed', 'Dismissed', 'Failed', 'All'])
        await expect(page.getByRole('button', { name: button, exact: true }).isVisible()).resolves.toBe(true);
      await expect(page.getByText('WEEKLY BURN', { exact: true }).isVisible()).resolves.toBe(true);
      await expect(page.getByText('7D', { exact: true }).isVisible()).resolves.toBe(true);
      // The product word in the utilisation colour of 0 %, from the style sheet.
      const colour = await page.getByText('quorlane', { exact: true }).evaluate((el) => getComputedStyle(el).color);
      expect(colour).toBe('rgb(138, 131, 120)');
      // TASKS is the current tab: on `elevated` in `primary`, the others on `surface` in `dim`.
      const tabLook = (label: string) =>
        page.getByRole('button', { name: label, exact: true }).evaluate((el) => {
          const cs = getComputedStyle(el);
          return `${cs.backgroundColor} ${cs.color}`;
        });
      await expect(tabLook('TASKS')).resolves.toBe('rgb(38, 37, 35) rgb(245, 242, 237)');
      for (const other of ['RUNS', 'USAGE', 'CONFIG'])
        await expect(tabLook(other)).resolves.toBe('rgb(28, 27, 25) rgb(138, 131, 120)');
    }
    await shot(page, 'frame-prerendered-no-js');
  });

  // The time zone, locale and window size differ from the build machine's, so
  // anything of theirs in the empty frame would show up as a mismatch.
  test('hydration keeps the prerendered markup and reports nothing', async () => {
    const { page, watch } = await s.open({
      timezoneId: 'Pacific/Chatham',
      locale: 'de-DE',
      viewport: { width: 700, height: 500 },
    });
    // What the page reports, noted inside it as it happens: React reports a
    // recoverable hydration error through reportError (an error event).
    await page.addInitScript(() => {
      const w = window as unknown as { __prerendered: Element | null; __reported: string[] };
      w.__reported = [];
      window.addEventListener('error', (e) => w.__reported.push(`error: ${e.message}`));
      const consoleError = console.error.bind(console);
      console.error = (...args: unknown[]) => {
        w.__reported.push(`console.error: ${args.map(String).join(' ')}`);
        consoleError(...args);
      };
      document.addEventListener('readystatechange', () => {
        if (document.readyState !== 'interactive') return;
        w.__prerendered = document.getElementById('root')?.firstElementChild ?? null;
      });
    });
    // React reports hydration errors in the commit, before the effects run;
    // the frame's first effect asks for the configuration.
    const effects = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/config');
    await page.goto(s.daemon.origin + '/tasks/7');
    await effects;
    // The nodes it hydrated are still the prerendered ones.
    const { kept, reported } = await page.evaluate(() => {
      const w = window as unknown as { __prerendered: Element | null; __reported: string[] };
      const before = w.__prerendered;
      return { kept: before !== null && before === document.getElementById('root')?.firstElementChild, reported: w.__reported };
    });
    expect(kept).toBe(true);
    expect(reported).toEqual([]);
    expect(watch.lines(/hydrat|#418|#423|#425/i)).toEqual([]);
  });

  test('/404.html is the not-found page', async () => {
    const { page } = await s.open({ colorScheme: 'dark' });
    const res = await page.goto(s.daemon.origin + '/404.html');
    expect(res?.status()).toBe(200);
    await expect(page.title()).resolves.toBe('404: This page could not be found.');
    await expect(page.getByRole('heading', { name: '404' }).isVisible()).resolves.toBe(true);
    await expect(page.getByText('This page could not be found.').isVisible()).resolves.toBe(true);
    const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: 'light' });
    const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(dark).not.toBe(light);
    await shot(page, 'not-found');
  });

  test('/favicon.ico is a 16×16 icon', async () => {
    const res = await fetch(s.daemon.origin + '/favicon.ico');
    expect(res.status).toBe(200);
    const b = Buffer.from(await res.arrayBuffer());
    // ICONDIR: reserved 0, type 1 (icon), then the first entry's width and height.
    expect([b.readUInt16LE(0), b.readUInt16LE(2)]).toEqual([0, 1]);
    expect(b.readUInt16LE(4)).toBeGreaterThanOrEqual(1);
    expect([b[6], b[7]]).toEqual([16, 16]);
  });
});
