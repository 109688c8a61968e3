/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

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

// The dev server proxies the daemon, which must be started with
// QUORLANE_DEV_ORIGIN set to this server's origin.
const daemon = process.env.QUORLANE_DAEMON ?? 'http://127.0.0.1:9112';

export default defineConfig({
  plugins: [react(), contentSecurityPolicy()],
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
      '/api': { target: daemon, changeOrigin: false },
      '/health': { target: daemon, changeOrigin: false },
      '/mcp': { target: daemon, changeOrigin: false },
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
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['browser/**/*.spec.ts'],
          maxWorkers: 2,
          testTimeout: 60_000,
          hookTimeout: 120_000,
        },
      },
    ],
  },
});
