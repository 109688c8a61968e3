// Where the daemon is. Served by the daemon itself the page talks to its own
// origin; inside the desktop shell it talks to the daemon over loopback.

// The daemon's default port, used by the shell's own copy of the page when
// the shell did not tell us the port.
const shellDefaultPort = 9112;

function isPort(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 65535;
}

export function computeApiBase(loc: { protocol: string; hostname: string }, port: unknown): string {
  if (isPort(port)) return `http://127.0.0.1:${port}`;
  if (loc.protocol === 'quorlane:' || loc.hostname === 'quorlane.localhost') {
    return `http://127.0.0.1:${shellDefaultPort}`;
  }
  return '';
}

// Computed once; the build prerenders the frame in Node, where there is no window.
export const apiBase: string =
  typeof window === 'undefined' ? '' : computeApiBase(window.location, window.__QUORLANE_PORT__);
