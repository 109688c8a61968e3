import { afterEach, describe, expect, test, vi } from 'vitest';
import { computeApiBase } from './base';

const web = { protocol: 'http:', hostname: '127.0.0.1' };
const shellScheme = { protocol: 'quorlane:', hostname: 'localhost' };
const shellHost = { protocol: 'http:', hostname: 'quorlane.localhost' };

describe('computeApiBase', () => {
  test.each<[string, { protocol: string; hostname: string }, unknown, string]>([
    ['port from the shell', web, 9200, 'http://127.0.0.1:9200'],
    ['port 1', web, 1, 'http://127.0.0.1:1'],
    ['port 65535', web, 65535, 'http://127.0.0.1:65535'],
    ['port wins over the shell copy', shellScheme, 9300, 'http://127.0.0.1:9300'],
    ['port 0 ignored', web, 0, ''],
    ['negative port ignored', web, -9200, ''],
    ['port above 65535 ignored', web, 65536, ''],
    ['fractional port ignored', web, 9200.5, ''],
    ['NaN ignored', web, Number.NaN, ''],
    ['Infinity ignored', web, Number.POSITIVE_INFINITY, ''],
    ['text port ignored', web, '9200', ''],
    ['null ignored', web, null, ''],
    ['shell scheme without port', shellScheme, undefined, 'http://127.0.0.1:9112'],
    ['shell host without port', shellHost, undefined, 'http://127.0.0.1:9112'],
    ['shell copy with a bad port', shellHost, '9200', 'http://127.0.0.1:9112'],
    ['served by the daemon', web, undefined, ''],
    ['served by the daemon on localhost', { protocol: 'http:', hostname: 'localhost' }, undefined, ''],
    ['a host that only ends like the shell host', { protocol: 'http:', hostname: 'xquorlane.localhost' }, undefined, ''],
  ])('%s', (_name, loc, port, want) => {
    expect(computeApiBase(loc, port)).toBe(want);
  });
});

describe('apiBase at module load', () => {
  afterEach(() => {
    delete window.__QUORLANE_PORT__;
    vi.resetModules();
  });

  test('the shell-given port becomes the client base', async () => {
    window.__QUORLANE_PORT__ = 9200;
    vi.resetModules();
    const { apiBase } = await import('./base');
    const { api } = await import('./client');
    expect(apiBase).toBe('http://127.0.0.1:9200');
    expect(api().baseUrl).toBe('http://127.0.0.1:9200');
  });

  test('served by the daemon, the base is empty', async () => {
    vi.resetModules();
    const { apiBase } = await import('./base');
    expect(apiBase).toBe('');
  });
});
