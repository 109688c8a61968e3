// The one deadline of the front end's tests, and the wait for waits of our
// own. The testing library's findBy and waitFor (src/test/setup.ts), the
// browser tests' expect.poll and Playwright's waits take the same deadline. It
// is only for something that must happen, generous enough for a sanitizer
// build on a busy machine; nothing here says how fast it happened.

export const DEADLINE_MS = 30_000;

const intervalMs = 50;

// Calls check until it returns a truthy value without throwing, and yields
// that value. After `timeout` ms it throws, naming `what` and the last
// failure (the error check threw, or the value it returned). It waits on the
// test's clock: under fake timers only with shouldAdvanceTime.
export async function eventually<T>(
  check: () => T | Promise<T>,
  what: string,
  timeout: number = DEADLINE_MS,
): Promise<NonNullable<T>> {
  const deadline = Date.now() + timeout;
  for (;;) {
    let last: string;
    try {
      const value = await check();
      if (value) return value as NonNullable<T>;
      last = `last value: ${JSON.stringify(value)}`;
    } catch (err) {
      last = err instanceof Error ? err.message : String(err);
    }
    if (Date.now() >= deadline) throw new Error(`${what}: not within ${timeout / 1000} s (${last})`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
