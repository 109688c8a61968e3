// Structural sharing: records that did not change keep their identity across
// lists, so memoised rows and identity selectors skip them.

export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bs = b as unknown[];
    return a.length === bs.length && a.every((v, i) => deepEqual(v, bs[i]));
  }
  const ao = a as Record<string, unknown>;
  const bo = b as Record<string, unknown>;
  const keys = Object.keys(ao);
  if (keys.length !== Object.keys(bo).length) return false;
  return keys.every((k) => Object.hasOwn(bo, k) && deepEqual(ao[k], bo[k]));
}

// The new list, with every record equal to the old one of the same id replaced
// by that old record; the old list itself when nothing changed at all.
export function shareList<T extends { id: number }>(prev: T[], next: T[]): T[] {
  const byId = new Map<number, T>();
  for (const rec of prev) byId.set(rec.id, rec);
  let unchanged = prev.length === next.length;
  const out = next.map((rec, i) => {
    const old = byId.get(rec.id);
    const kept = old !== undefined && deepEqual(old, rec) ? old : rec;
    if (kept !== prev[i]) unchanged = false;
    return kept;
  });
  return unchanged ? prev : out;
}

// The same for an object keyed by id.
export function shareMap<T>(prev: Record<string, T>, next: Record<string, T>): Record<string, T> {
  let unchanged = Object.keys(prev).length === Object.keys(next).length;
  const out: Record<string, T> = {};
  for (const [key, rec] of Object.entries(next)) {
    const old = Object.hasOwn(prev, key) ? prev[key] : undefined;
    const kept = old !== undefined && deepEqual(old, rec) ? old : rec;
    if (kept !== old) unchanged = false;
    out[key] = kept;
  }
  return unchanged ? prev : out;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A list of records that carry a numeric id: what the list events send.
export function isIdList<T extends { id: number }>(value: unknown): value is T[] {
  return Array.isArray(value) && value.every((v) => isRecord(v) && typeof v.id === 'number');
}
