// Inside the shell the daemon starts in the background: wait until it answers
// its health check before the first loads and the event stream.
import { apiBase } from './base';

export interface HealthAnswer {
  ok: boolean;
  status: number;
}

export interface WaitDeps {
  fetch?: (url: string) => Promise<HealthAnswer>;
  log?: (line: string) => void;
  sleep?: (ms: number) => Promise<void>;
}

const fastRetries = 10;
const fastDelayMs = 500;
const slowDelayMs = 2000;

function failureText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

// Polls base + "/health" until a 2xx answer; never gives up, never rejects.
export async function waitForDaemon(base: string, deps: WaitDeps = {}): Promise<void> {
  if (!base) return;
  const get = deps.fetch ?? ((url: string) => fetch(url));
  const log = deps.log ?? ((line: string) => console.log(line));
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const url = `${base}/health`;

  log(`[quorlane] waiting for sidecar at ${url}`);
  for (let failures = 0; ; ) {
    let error: string;
    try {
      const res = await get(url);
      if (res.ok) {
        log(`[quorlane] sidecar ready after ${failures} attempts`);
        return;
      }
      error = `status ${res.status}`;
    } catch (err) {
      error = failureText(err);
    }
    failures += 1;
    // The first few failures and then every tenth, so a slow start stays readable.
    if (failures <= 5 || failures % 10 === 0) log(`[quorlane] health poll #${failures}: ${error}`);
    await sleep(failures < fastRetries ? fastDelayMs : slowDelayMs);
  }
}

export const daemonReady: Promise<void> = typeof window === 'undefined' ? Promise.resolve() : waitForDaemon(apiBase);
