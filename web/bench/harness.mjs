// What the front-end benchmarks share: the release daemon in a world of its
// own (temporary HOME and data folder, dead loopback addresses for outside
// services), JSON calls to it, and a Chromium that reaches loopback only.

import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir, cpus } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, daemonEnv, freeLoopbackPort } from '../browser/support/world.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

export const fmt = (n) => n.toFixed(1);

export function releaseBinary(name) {
  const binary =
    process.env.QUORLANE_BINARY ?? fileURLToPath(new URL('../../build/release/cmd/quorlane/quorlane', import.meta.url));
  if (!existsSync(binary)) {
    console.error(`${name}: no daemon at ${binary}; build the release daemon or set QUORLANE_BINARY`);
    process.exit(2);
  }
  return binary;
}

// The same world the browser tests give their daemons.
export async function startDaemon(binary) {
  const root = mkdtempSync(join(tmpdir(), 'quorlane-bench-'));
  for (const d of ['home', 'tmp', 'data']) mkdirSync(join(root, d));
  const port = await freeLoopbackPort();
  const env = daemonEnv(root, port);
  const child = spawn(binary, ['serve'], { env, cwd: root, stdio: ['ignore', 'ignore', 'pipe'] });
  process.once('exit', () => child.kill('SIGKILL'));
  let stderr = '';
  child.stderr.on('data', (b) => (stderr += b));
  const origin = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    if (child.exitCode !== null) throw new Error(`daemon exited:\n${stderr}`);
    try {
      if ((await fetch(`${origin}/health`)).ok) break;
    } catch {
      // not up yet
    }
    if (i > 600) throw new Error(`daemon did not answer /health:\n${stderr}`);
    await sleep(50);
  }
  const page0 = await fetch(origin + '/');
  if (page0.status !== 200) throw new Error(`GET / answered ${page0.status}: the daemon has no front end embedded`);
  const stop = async () => {
    if (child.exitCode === null) {
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await done;
      clearTimeout(t);
    }
    rmSync(root, { recursive: true, force: true });
  };
  // Statements the API cannot make (history, finished runs), on the daemon's own file.
  const sql = (statement) =>
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(root, 'data', 'quorlane.db'), statement], {
      encoding: 'utf8',
    });
  return { origin, stop, sql };
}

export async function api(origin, method, path, body) {
  const res = await fetch(origin + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text === '' ? undefined : JSON.parse(text);
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    args: [
      ...chromiumArgs,
      // Nothing leaves the machine: other hosts go to a dead proxy (loopback
      // bypasses proxies) and resolve nowhere. No request interception here,
      // so the figures carry no routing overhead.
      '--proxy-server=http://127.0.0.1:1',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
    ],
  });
}

export function machineLine() {
  const [l1, l5, l15] = loadavg();
  return `machine: ${cpus().length} CPUs, load average ${l1.toFixed(2)} ${l5.toFixed(2)} ${l15.toFixed(2)}`;
}

// Prints the table of measures; the exit status says whether every target held.
export function report(title, rows) {
  console.log(`\n${title}`);
  console.log(`${machineLine()}\n`);
  console.log(`${'measure'.padEnd(40)} ${'median'.padStart(10)}  ${'target'.padEnd(10)} ok`);
  for (const [name, value, target, ok] of rows)
    console.log(`${name.padEnd(40)} ${value.padStart(10)}  ${target.padEnd(10)} ${ok === null ? '' : ok ? 'yes' : 'NO'}`);
  process.exitCode = rows.every((r) => r[3] !== false) ? 0 : 1;
}

// Runs a benchmark against a fresh daemon and browser, both closed after it
// however it ends; an error exits with status 2.
export function runBench(binary, body) {
  const run = async () => {
    const daemon = await startDaemon(binary);
    const browser = await launchBrowser();
    try {
      await body({ daemon, browser });
    } finally {
      await browser.close();
      await daemon.stop();
    }
  };
  run().catch((err) => {
    console.error(err);
    process.exit(2);
  });
}
