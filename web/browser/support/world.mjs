// The world every daemon and browser of the browser tests and the benchmark
// runs in: nothing taken from the developer's session, dead loopback
// addresses for every outside service, a dead session bus, Chromium without
// its own network chatter. Plain JavaScript, so the benchmark imports it too.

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

export function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      srv.close(() => resolve(port));
    });
  });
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
    QUORLANE_DATA_DIR: join(root, 'data'),
    QUORLANE_DRYRUN: '1',
  };
}
