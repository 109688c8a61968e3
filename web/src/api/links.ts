// Inside the shell's window, web and mail links open in the system's handler
// instead of replacing the app.

const loopbackHosts = new Set(['127.0.0.1', 'localhost']);

export function isExternalHref(href: string): boolean {
  if (href.startsWith('mailto:')) return true;
  if (!href.startsWith('http://') && !href.startsWith('https://')) return false;
  try {
    return !loopbackHosts.has(new URL(href).hostname);
  } catch {
    return false;
  }
}

function anchorOf(target: EventTarget | null): HTMLAnchorElement | null {
  const el = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  return el?.closest('a') ?? null;
}

export function externalLinkRouter(ev: MouseEvent): void {
  const href = anchorOf(ev.target)?.getAttribute('href');
  if (href == null || !isExternalHref(href)) return;
  const shell = window.__QUORLANE_SHELL__;
  if (!shell) return;
  ev.preventDefault();
  ev.stopPropagation();
  shell.open(href);
}

// Capture phase, so the shell gets the link before any handler below can act on it.
export function installExternalLinkRouter(doc: Document = document): () => void {
  doc.addEventListener('click', externalLinkRouter, true);
  return () => doc.removeEventListener('click', externalLinkRouter, true);
}
