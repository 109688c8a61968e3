// Headless Chromium for the browser tests: one browser per test file, pages
// that can reach loopback only, and a watch on what the page reports.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DEADLINE_MS } from '../../src/test/eventually';
import { chromiumArgs, chromiumPath } from './world.mjs';
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from 'playwright-core';

// extraArgs: e.g. the fake microphone of the voice tests.
export function launchBrowser(extraArgs: readonly string[] = []): Promise<Browser> {
  return chromium.launch({ executablePath: chromiumPath, args: [...chromiumArgs, ...extraArgs] });
}

export function isLoopback(url: string): boolean {
  try {
    const u = new URL(url);
    if (u.protocol === 'data:' || u.protocol === 'blob:' || u.protocol === 'about:') return true;
    return u.hostname === '127.0.0.1' || u.hostname === 'localhost' || u.hostname === '[::1]';
  } catch {
    return false;
  }
}

// What the page said that a test should fail on: uncaught errors and console
// errors (React reports hydration mismatches there), besides the browser's
// own lines about failed loads, which tests that inject failures cause on
// purpose.
export class PageWatch {
  readonly console: { type: string; text: string }[] = [];
  readonly problems: string[] = [];
  readonly blocked: string[] = [];

  attach(page: Page): void {
    page.on('console', (msg) => {
      const text = msg.text();
      this.console.push({ type: msg.type(), text });
      if (msg.type() !== 'error' && !/hydrat/i.test(text)) return;
      if (/^Failed to load resource/.test(text) || /net::ERR_/.test(text)) return;
      this.problems.push(`console.${msg.type()}: ${text}`);
    });
    page.on('pageerror', (err) => this.problems.push(`page error: ${err.stack ?? err.message}`));
  }

  lines(pattern: RegExp): string[] {
    return this.console.map((c) => c.text).filter((t) => pattern.test(t));
  }
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  watch: PageWatch;
}

// A fresh context and page; every request to a host other than loopback is
// aborted, so nothing the page does leaves the machine.
export async function openPage(browser: Browser, options: BrowserContextOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const watch = new PageWatch();
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (isLoopback(url)) return route.fallback();
    watch.blocked.push(url);
    return route.abort('blockedbyclient');
  });
  // Every wait and action of the page waits up to the tests' one deadline.
  context.setDefaultTimeout(DEADLINE_MS);
  const page = await context.newPage();
  watch.attach(page);
  return { context, page, watch };
}

// build/web-screenshots of the repository unless the caller names another folder.
export const screenshotDir =
  process.env.QUORLANE_SCREENSHOT_DIR ?? fileURLToPath(new URL('../../../build/web-screenshots', import.meta.url));

export async function shot(page: Page, name: string): Promise<string> {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}
