// How fast the shell comes up and how much memory it keeps: launches the
// shell (release build) in a desktop of its own, several times, and reports
// launch → the front end's first paint in the window, then the shell
// process's resident memory (its QtWebEngineProcess children not counted)
// after a minute idle. A script, not a test: it prints figures and marks
// each against its target.
//   node --experimental-websocket desktop/bench/speed.mjs <quorlane-desktop> [runs]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { daemonEnv, freeLoopbackPort } from '../../web/browser/support/world.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = resolve(here, '../../tests/desktop');
const [shellBinary, runsArg] = process.argv.slice(2);
if (!shellBinary) {
  console.error('usage: speed.mjs <quorlane-desktop> [runs]');
  process.exit(2);
}
const runs = Number(runsArg ?? 5);
const targets = { paintMs: 1500, rssMB: 60 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function evaluate(debugPort, expression) {
  const targetsList = await (await fetch(`http://127.0.0.1:${debugPort}/json`)).json();
  const page = targetsList.find((t) => t.type === 'page' && t.url.startsWith('quorlane://'));
  if (!page) return undefined;
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  await new Promise((ok, fail) => {
    ws.addEventListener('open', ok);
    ws.addEventListener('error', fail);
  });
  const answer = await new Promise((ok) => {
    ws.addEventListener('message', (m) => {
      const d = JSON.parse(m.data);
      if (d.id === 1) ok(d);
    });
    ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
  });
  ws.close();
  return answer.result?.result?.value;
}

// The epoch time of the page's first contentful paint, once there is one.
async function paintedAt(debugPort, limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    try {
      const t = await evaluate(
        debugPort,
        "(() => { const p = performance.getEntriesByName('first-contentful-paint')[0]; return p ? performance.timeOrigin + p.startTime : null; })()",
      );
      if (typeof t === 'number') return t;
    } catch {
      // not listening yet
    }
    await sleep(20);
  }
  throw new Error('the page never painted');
}

// The shell process's resident memory, in MB: the whole, and what of it is
// its own (anonymous) or pages of files (its libraries: the web engine's
// browser process lives inside the shell).
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1]) / 1024;
  return { rss: kb('VmRSS'), anon: kb('RssAnon'), file: kb('RssFile') + kb('RssShmem') };
}

async function launch(root, idleMs) {
  for (const d of ['home', 'tmp', 'data', 'session']) mkdirSync(join(root, d), { recursive: true });
  const port = await freeLoopbackPort();
  const debugPort = await freeLoopbackPort();
  const env = {
    ...daemonEnv(root, port),
    QUORLANE_DRYRUN: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--no-sandbox',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    PATH: `${fixtures}/bin:${process.env.PATH}`,
    QUORLANE_TEST_OPENED: join(root, 'opened.txt'),
  };
  const session = join(root, 'session');
  const child = spawn(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1280x800x24', join(fixtures, 'session.sh'), session, shellBinary],
    { env, stdio: 'ignore', detached: true },
  );
  try {
    const painted = await paintedAt(debugPort, 30_000);
    let mem = { rss: NaN, anon: NaN, file: NaN };
    if (idleMs > 0) {
      await sleep(idleMs);
      mem = memory(Number(readFileSync(join(session, 'shell.pid'), 'utf8')));
    }
    const started = Number(readFileSync(join(session, 'shell.started'), 'utf8'));
    return { paint: painted - started, mem };
  } finally {
    try {
      process.kill(Number(readFileSync(join(session, 'shell.pid'), 'utf8')), 'SIGTERM');
    } catch {
      // already gone
    }
    await new Promise((r) => {
      const t = setTimeout(() => {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {
          // gone
        }
        r();
      }, 15_000);
      child.once('exit', () => {
        clearTimeout(t);
        r();
      });
    });
  }
}

const root = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'quorlane-desktop-speed-'));
try {
  const paints = [];
  // The first launch warms the page cache of the binaries and is not counted.
  await launch(join(root, 'warm'), 0);
  for (let i = 0; i < runs; i++) paints.push((await launch(join(root, `run${i}`), 0)).paint);
  const { mem } = await launch(join(root, 'idle'), 60_000);
  paints.sort((a, b) => a - b);
  const median = paints[Math.floor(paints.length / 2)];
  const worst = paints[paints.length - 1];
  const mark = (ok) => (ok ? 'ok' : 'MISSED');
  console.log(`launch → front end painted: median ${median.toFixed(0)} ms, worst ${worst.toFixed(0)} ms over ${runs} runs (target ≤ ${targets.paintMs} ms) ${mark(worst <= targets.paintMs)}`);
  console.log(`shell resident memory after a minute idle: ${mem.rss.toFixed(1)} MB (target ≤ ${targets.rssMB} MB) ${mark(mem.rss <= targets.rssMB)}; ` +
  `of it anonymous ${mem.anon.toFixed(1)} MB, file-backed ${mem.file.toFixed(1)} MB`);
} finally {
  rmSync(root, { recursive: true, force: true });
}
