// Reading the frame the way a user sees it.

import type { Locator, Page } from 'playwright-core';
import { DEADLINE_MS } from '../../src/test/eventually';
import type { Daemon } from './daemon';

export type TabName = 'tasks' | 'runs' | 'usage' | 'config';

// The tab shown, told by the tour anchor its content carries.
export async function shownTab(page: Page): Promise<TabName | 'none'> {
  return page.evaluate(() => {
    const has = (a: string) => document.querySelector(`[data-tour="${a}"]`) !== null;
    if (has('runs-panel')) return 'runs';
    if (has('usage-panel')) return 'usage';
    if (has('config-panel')) return 'config';
    if (has('task-list') || has('add-task')) return 'tasks';
    return 'none';
  });
}

// Loads the page and waits for the first task-list answer and for the event
// stream's answer (from then on the daemon sends this page its changes).
export async function openFrame(page: Page, d: Daemon, path = '/'): Promise<void> {
  const events = page.waitForResponse(
    (r) => new URL(r.url()).pathname === '/api/events' && r.status() === 200,
  );
  const tasks = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/tasks');
  await page.goto(d.origin + path);
  await Promise.all([events, tasks]);
  // Pointer off the tab strip, so hover colours never pass for the current tab.
  await page.mouse.move(1, 1);
}

export function taskRow(page: Page, title: string): Locator {
  return page.locator('[data-tour="task-list"] > *').filter({ hasText: title });
}

// A long list draws only the rows near the viewport: this scrolls down the
// page, a screen at a time, until the row of that title is drawn (or the list
// ends), and gives its locator, as a user scrolling to it would find it.
export async function scrollToRow(page: Page, title: string): Promise<Locator> {
  const row = taskRow(page, title);
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    await page.waitForFunction(
      async (title) => {
        const drawn = () =>
          [...document.querySelectorAll('[data-tour="task-list"] .taskrow__title')].some((el) => el.textContent === title);
        const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        window.scrollTo(0, 0);
        for (;;) {
          await frame();
          if (drawn()) return true;
          const end = document.documentElement.scrollHeight - innerHeight;
          if (scrollY >= end) return false;
          window.scrollBy(0, innerHeight * 0.8);
        }
      },
      title,
      { timeout: DEADLINE_MS, polling: 500 },
    );
    try {
      await row.scrollIntoViewIfNeeded({ timeout: 3000 });
      return row;
    } catch (err) {
      // A row drawn at the window's edge when it was found can be let go by
      // the list's next update before it is reached: look for it again.
      if (Date.now() > deadline) throw err;
    }
  }
}

// The titles of the task list's rows, in order, as drawn. A row lays out its
// content only once a rendering update has found it in view
// (content-visibility), and until then its innerText is empty: so the rows
// are read after the page's next frame.
export async function rowTitles(page: Page, titles: readonly string[]): Promise<string[]> {
  const texts = await page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return [...document.querySelectorAll<HTMLElement>('[data-tour="task-list"] > *')].map((el) => el.innerText);
  });
  return texts.map((t) => titles.find((title) => t.includes(title)) ?? `?${t}`);
}

const activeStatuses = new Set(['queued', 'running', 'resumable', 'paused', 'awaiting_human']);

// The index of a task among the rows of the "active" filter (daemon order).
export async function activeIndex(d: Daemon, id: number): Promise<number> {
  const list = await d.api<{ id: number; status: string }[]>('GET', '/api/tasks');
  return list.filter((t) => activeStatuses.has(t.status)).findIndex((t) => t.id === id);
}

export async function pressTimes(page: Page, key: string, n: number): Promise<void> {
  for (let i = 0; i < n; i++) await page.keyboard.press(key);
}

export function rgb(hex: string): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

// A computed colour as "r, g, b, a" with channels 0-255 and the alpha
// rounded to two places, whichever syntax the browser wrote it in.
export function normColour(css: string): string {
  let m = css.match(/^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/);
  if (m) return [m[1], m[2], m[3]].map((c) => Math.round(Number(c))).join(', ') + `, ${Number(m[4] ?? 1).toFixed(2)}`;
  m = css.match(/^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)$/);
  if (m) return [m[1], m[2], m[3]].map((c) => Math.round(Number(c) * 255)).join(', ') + `, ${Number(m[4] ?? 1).toFixed(2)}`;
  return css;
}

// Records the names of the event-stream messages the page receives, in
// window.__events; call before the page loads.
export async function recordEvents(page: Page, names: readonly string[]): Promise<void> {
  await page.addInitScript((wanted: readonly string[]) => {
    const w = window as unknown as { __events: string[] };
    w.__events = [];
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(url: string | URL, init?: EventSourceInit) {
        super(url, init);
        for (const name of wanted) super.addEventListener(name, () => w.__events.push(name));
      }
    };
  }, names);
}

export function eventCount(page: Page, name: string): Promise<number> {
  return page.evaluate((n) => (window as unknown as { __events: string[] }).__events.filter((e) => e === n).length, name);
}

// For expect.poll: the deadline of every wait of the tests, for a sanitizer
// build on a busy machine.
export const soon = { timeout: DEADLINE_MS, interval: 50 };

// Records in window.__fetches the method and path of each fetch the page's
// scripts make, in the page and in their order; call before the page loads.
export async function recordFetches(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const w = window as unknown as { __fetches: string[] };
    w.__fetches = [];
    const native = window.fetch.bind(window);
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      const url = new URL(input instanceof Request ? input.url : String(input), location.href);
      const method = init?.method ?? (input instanceof Request ? input.method : 'GET');
      w.__fetches.push(`${method.toUpperCase()} ${url.pathname}`);
      return native(input, init);
    };
  });
}

export function fetchesMade(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __fetches: string[] }).__fetches);
}
