/// <reference types="vitest/config" />
import { defineConfig, type Plugin, type ProxyOptions } from 'vite';
import react from '@vitejs/plugin-react';
import { relative, sep } from 'node:path';
import { isTestFile, webDir } from './scripts/web-inputs.mjs';

// The daemon-served page gets the same policy as the shell's copy, minus
// inline scripts; the dev server needs its inline refresh preamble, so only
// the build carries it.
const csp =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "connect-src 'self' http://127.0.0.1:* http://localhost:*; " +
  "img-src 'self' http://127.0.0.1:* data: blob:";

function contentSecurityPolicy(): Plugin {
  return {
    name: 'quorlane-csp',
    apply: 'build',
    transformIndexHtml: {
      order: 'pre',
      handler: (html) =>
        html.replace(
          '<meta charset="UTF-8" />',
          `<meta charset="UTF-8" />\n    <meta http-equiv="Content-Security-Policy" content="${csp}" />`,
        ),
    },
  };
}

// Test files are left out of the build's inputs (scripts/web-inputs.mjs):
// one reaching the bundle would go stale unseen, so it fails the build.
function noTestFiles(): Plugin {
  return {
    name: 'quorlane-no-test-files',
    apply: 'build',
    load(id) {
      const path = relative(webDir, id.split('?')[0]).split(sep).join('/');
      if (isTestFile(path)) this.error(`${path} belongs to the tests and cannot be part of the build`);
      return null;
    },
  };
}

// The dev server proxies the daemon, which must be started with
// QUORLANE_DEV_ORIGIN set to this server's origin (http://localhost:5173).
// The daemon answers only its own Host, so the proxy sends the target's; the
// page's Origin goes through unchanged for the daemon's origin guard.
const daemon = process.env.QUORLANE_DAEMON ?? 'http://127.0.0.1:9112';
const toDaemon = (): ProxyOptions => ({
  target: daemon,
  changeOrigin: true,
  // Node sends a response's head with its first body bytes, and the event
  // stream's first may be a heartbeat 30 s away: its head goes out at once
  // (after the proxy copied the daemon's headers), so the page sees it open.
  configure: (proxy) => {
    proxy.on('proxyRes', (proxyRes, _req, res) => {
      if (String(proxyRes.headers['content-type']).startsWith('text/event-stream'))
        process.nextTick(() => 'flushHeaders' in res && res.flushHeaders());
    });
  },
});

export default defineConfig({
  plugins: [react(), contentSecurityPolicy(), noTestFiles()],
  define: {
    __SUPPORT_EMAIL__: JSON.stringify(process.env.QUORLANE_SUPPORT_EMAIL || 'support@quorlane.invalid'),
  },
  build: {
    outDir: 'out',
    emptyOutDir: true,
    assetsDir: 'assets',
    manifest: false,
    target: 'es2022',
  },
  server: {
    proxy: {
      '/api': toDaemon(),
      '/health': toDaemon(),
      '/mcp': toDaemon(),
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'jsdom',
          include: ['src/**/*.test.{ts,tsx}'],
          setupFiles: ['src/test/setup.ts'],
          // A limit that fits a busy machine, past the deadline of the waits
          // inside a test (src/test/eventually.ts), not a measure of speed.
          testTimeout: 60_000,
          hookTimeout: 60_000,
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['browser/**/*.test.ts'],
          maxWorkers: 2,
          testTimeout: 60_000,
          hookTimeout: 120_000,
        },
      },
    ],
  },
});
