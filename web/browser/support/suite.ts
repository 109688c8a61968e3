// The wiring every browser test file shares: one browser and one daemon for the file,
// fresh browser contexts per test, and a test that fails when its pages
// reported uncaught errors or console errors, or tried to reach another host. The daemon is stopped after the
// file even when a test failed.

import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { Browser, BrowserContextOptions } from 'playwright-core';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, screenshotDir, shot, type OpenedPage } from './browser';
import { startDaemon, type Daemon, type DaemonOptions } from './daemon';

export interface Suite {
  readonly browser: Browser;
  readonly daemon: Daemon;
  // A new page in a new context, closed after the test.
  open(options?: BrowserContextOptions): Promise<OpenedPage>;
}

export interface SuiteOptions extends DaemonOptions {
  // More Chromium switches for this file's browser.
  browserArgs?: readonly string[];
}

export function browserSuite(opts: SuiteOptions = {}): Suite {
  let browser: Browser | null = null;
  let daemon: Daemon | null = null;
  let opened: OpenedPage[] = [];

  beforeAll(async () => {
    const [b, d] = await Promise.allSettled([launchBrowser(opts.browserArgs), startDaemon(opts)]);
    if (b.status === 'fulfilled') browser = b.value;
    if (d.status === 'fulfilled') daemon = d.value;
    if (b.status === 'rejected') throw b.reason;
    if (d.status === 'rejected') throw d.reason;
  });

  afterEach(async (ctx) => {
    const pages = opened;
    opened = [];
    const problems: string[] = [];
    const failed = ctx.task.result?.state === 'fail';
    const name = `failed-${ctx.task.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 60)}`;
    // A picture of a failure stays only as long as the failure does.
    if (!failed) rmSync(join(screenshotDir, `${name}.png`), { force: true });
    for (const [i, o] of pages.entries()) {
      problems.push(...o.watch.problems, ...o.watch.blocked.map((url) => `request to another host: ${url}`));
      if (failed && !o.page.isClosed()) await shot(o.page, i === 0 ? name : `${name}-${i}`).catch(() => undefined);
      await o.context.close().catch(() => undefined);
    }
    expect(problems, 'the page reported errors').toEqual([]);
  });

  afterAll(async () => {
    await browser?.close();
    await daemon?.dispose();
  });

  return {
    get browser() {
      if (!browser) throw new Error('browser not started');
      return browser;
    },
    get daemon() {
      if (!daemon) throw new Error('daemon not started');
      return daemon;
    },
    async open(options?: BrowserContextOptions) {
      if (!browser) throw new Error('browser not started');
      const o = await openPage(browser, options);
      opened.push(o);
      return o;
    },
  };
}
