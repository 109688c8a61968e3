// The real daemon, started the way its users start it but in a world of its
// own: temporary HOME, TMPDIR and data folder, a free loopback port, dead
// loopback addresses for every outside service and a dead session bus, so a
// browser test can reach neither a real credential nor another host.

import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, openSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DEADLINE_MS, eventually } from '../../src/test/eventually';
import { daemonEnv, deadURL, freeLoopbackPort } from './world.mjs';

// The debug build of this repository, for runs outside CTest.
export const defaultBinary = fileURLToPath(new URL('../../../build/debug/cmd/quorlane/quorlane', import.meta.url));

export { deadURL, freeLoopbackPort };

export interface DaemonOptions {
  // Leave onboarding_completed false so the tour opens by itself.
  tour?: boolean;
  // Extra environment, applied last (e.g. QUORLANE_DEV_ORIGIN).
  env?: Record<string, string>;
  binary?: string;
}

export class ApiFailure extends Error {
  constructor(
    readonly status: number,
    readonly text: string,
    what: string,
  ) {
    super(`${what} answered ${status}: ${text}`);
    this.name = 'ApiFailure';
  }
}

export interface Daemon {
  port: number;
  origin: string;
  dataDir: string;
  // Sends a JSON request to the daemon and yields the parsed answer; a
  // non-2xx answer throws ApiFailure.
  api<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  // Runs one statement on the daemon's database with the sqlite3 program and
  // yields its output (for states the API cannot make, such as awaiting_human).
  sql(statement: string): string;
  // The daemon's standard error since its latest start.
  stderr(): string;
  // Stops the daemon (TERM, then KILL after 10 s); throws when its standard
  // error holds a sanitizer report.
  stop(): Promise<void>;
  // Starts it again on the same port and data folder.
  restart(): Promise<void>;
  // Stops it when running and removes its folders.
  dispose(): Promise<void>;
}

const live = new Set<ChildProcess>();
// A worker that dies before afterAll still takes its daemons with it.
process.once('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

const sanitizerReport = /ERROR: (Address|Leak|Undefined|Thread)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer/;

export async function startDaemon(opts: DaemonOptions = {}): Promise<Daemon> {
  const binary = opts.binary ?? process.env.QUORLANE_BINARY ?? defaultBinary;
  const root = mkdtempSync(join(tmpdir(), 'quorlane-browser-'));
  const home = join(root, 'home');
  const tmp = join(root, 'tmp');
  const dataDir = join(root, 'data');
  for (const d of [home, tmp, dataDir]) mkdirSync(d, { recursive: true });
  const port = await freeLoopbackPort();
  const origin = `http://127.0.0.1:${port}`;
  const env: Record<string, string> = { ...daemonEnv(root, port), ...opts.env };

  let child: ChildProcess | null = null;
  let starts = 0;
  let stderrPath = '';

  async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await fetch(origin + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new ApiFailure(res.status, text, `${method} ${path}`);
    return (text === '' ? undefined : JSON.parse(text)) as T;
  }

  function stderr(): string {
    try {
      return readFileSync(stderrPath, 'utf8');
    } catch {
      return '';
    }
  }

  async function launch(): Promise<void> {
    starts += 1;
    stderrPath = join(root, `stderr-${starts}.log`);
    const out = openSync(join(root, `stdout-${starts}.log`), 'w');
    const err = openSync(stderrPath, 'w');
    const proc = spawn(binary, ['serve'], { env, cwd: root, stdio: ['ignore', out, err] });
    closeSync(out);
    closeSync(err);
    live.add(proc);
    proc.once('exit', () => live.delete(proc));
    child = proc;
    // A sanitizer build starting on a busy machine gets twice the usual deadline.
    const ended = await eventually(
      async () => {
        if (proc.exitCode !== null || proc.signalCode !== null) return 'exited';
        try {
          return (await fetch(`${origin}/health`)).ok && 'ready';
        } catch {
          return false; // not listening yet
        }
      },
      'the daemon answering /health',
      2 * DEADLINE_MS,
    ).catch((err: Error) => {
      proc.kill('SIGKILL');
      throw new Error(`${err.message}:\n${stderr()}`);
    });
    if (ended === 'exited') throw new Error(`daemon exited before answering /health:\n${stderr()}`);
  }

  // Like the C++ tests' clean stop: TERM ends the daemon with status 0 and
  // nothing from a sanitizer; a daemon that died on its own is a failure too.
  async function stop(): Promise<void> {
    const proc = child;
    child = null;
    if (!proc) return;
    let how: string;
    if (proc.exitCode !== null || proc.signalCode !== null) {
      how = `exited on its own (${proc.exitCode ?? proc.signalCode})`;
    } else {
      const done = new Promise<void>((r) => proc.once('exit', () => r()));
      proc.kill('SIGTERM');
      let killed = false;
      const timer = setTimeout(() => {
        killed = true;
        proc.kill('SIGKILL');
      }, 10_000);
      await done;
      clearTimeout(timer);
      how = killed ? 'did not stop within 10 s of TERM' : proc.exitCode === 0 ? '' : `stopped with ${proc.exitCode ?? proc.signalCode}`;
    }
    const text = stderr();
    if (sanitizerReport.test(text)) how = `${how} and reported a sanitizer error`.replace(/^ and r/, 'r');
    if (how) throw new Error(`daemon ${how}:\n${text}`);
  }

  await launch();
  if (!opts.tour) await api('PUT', '/api/config', { onboarding_completed: 'true' });

  return {
    port,
    origin,
    dataDir,
    api,
    sql(statement: string): string {
      return execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(dataDir, 'quorlane.db'), statement], {
        encoding: 'utf8',
      });
    },
    stderr,
    stop,
    async restart() {
      await stop();
      await launch();
    },
    async dispose() {
      try {
        await stop();
      } finally {
        if (!process.env.QUORLANE_KEEP_TEST_DIRS) rmSync(root, { recursive: true, force: true });
      }
    },
  };
}

// Whether the sqlite3 program is there for Daemon.sql.
export function hasSqlite3(): boolean {
  try {
    execFileSync('sqlite3', ['-version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Seeding helpers over the API.
export interface SeededTask {
  id: number;
  display_id: string;
  title: string;
  status: string;
}

export function createTask(d: Daemon, title: string, fields: Record<string, unknown> = {}): Promise<SeededTask> {
  return d.api<SeededTask>('POST', '/api/tasks', { title, prompt: `prompt of ${title}`, ...fields });
}

export function setStatus(d: Daemon, id: number, status: string): Promise<unknown> {
  return d.api('POST', `/api/tasks/${id}/status`, { status });
}
