// The world every daemon and browser of the browser tests and the benchmark
// runs in: nothing taken from the developer's session, dead loopback
// addresses for every outside service, a dead session bus, Chromium without
// its own network chatter. Plain JavaScript, so the benchmark imports it too.

import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

export const chromiumPath = '/usr/bin/chromium';

export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Port 1 on loopback: reserved, nothing listens there, every request fails at once.
export function deadURL(path = '/') {
  return `http://127.0.0.1:1${path}`;
}

// Ports the kernel never hands out on its own (below the ephemeral range), so
// no outgoing connection of a parallel test takes one between the pick and the
// daemon's bind; each is claimed by a file holding our pid, the same claim the
// native tests' daemons make, and a claim of a process that is gone is taken over.
const firstPort = 20000;
const lastPort = 32767;
const claimDir = join(process.env.TMPDIR || '/tmp', 'quorlane-test-ports');
const ownClaims = new Set();

process.on('exit', () => {
  for (const file of ownClaims) rmSync(file, { force: true });
});

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code !== 'ESRCH';
  }
}

function claim(port) {
  mkdirSync(claimDir, { recursive: true });
  const file = join(claimDir, String(port));
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      writeFileSync(file, String(process.pid), { flag: 'wx', mode: 0o600 });
      ownClaims.add(file);
      return true;
    } catch (err) {
      if (err.code !== 'EEXIST') return false;
    }
    let holder = 0;
    try {
      holder = Number.parseInt(readFileSync(file, 'utf8'), 10);
    } catch {
      return false;
    }
    if (!(holder > 0) || alive(holder)) return false;
    rmSync(file, { force: true });
  }
  return false;
}

function bindable(port) {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

export async function freeLoopbackPort() {
  for (let attempt = 0; attempt < 1000; attempt++) {
    const port = firstPort + Math.floor(Math.random() * (lastPort - firstPort + 1));
    if (claim(port) && (await bindable(port))) return port;
  }
  throw new Error('no free loopback port below the ephemeral range');
}

// Everything a daemon could take from the developer's session.
const dropped = /^(QUORLANE_|XDG_)|^(HOME|TMPDIR|DBUS_SESSION_BUS_ADDRESS|DBUS_SYSTEM_BUS_ADDRESS|CLAUDE_CODE_OAUTH_TOKEN|CLAUDE_CONFIG_DIR|https?_proxy|HTTPS?_PROXY|ALL_PROXY|all_proxy)$/;

// The daemon's environment for a world below root (with home, tmp and data
// folders made by the caller) listening on port.
export function daemonEnv(root, port) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (v !== undefined && !dropped.test(k)) env[k] = v;
  }
  const deadBus = `unix:path=${join(root, 'no-bus')}`;
  return {
    ...env,
    HOME: join(root, 'home'),
    TMPDIR: join(root, 'tmp'),
    DBUS_SESSION_BUS_ADDRESS: deadBus,
    DBUS_SYSTEM_BUS_ADDRESS: deadBus,
    QUORLANE_PORT: String(port),
    QUORLANE_USAGE_URL: deadURL('/api/oauth/usage'),
    QUORLANE_OAUTH_TOKEN_URL: deadURL('/v1/oauth/token'),
    QUORLANE_LOCATION_URL: deadURL('/json'),
    QUORLANE_DATA_DIR: join(root, 'data'),
    QUORLANE_DRYRUN: '1',
  };
}
