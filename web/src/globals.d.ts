// Build settings and the page globals the desktop shell may set.
declare const __SUPPORT_EMAIL__: string;

interface Window {
  __QUORLANE_PORT__?: unknown;
  __QUORLANE_SHELL__?: { open(url: string): unknown };
}
