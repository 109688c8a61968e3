// One-line texts for human requests, the order they are listed in, and the
// demo brief an agent packs into a demo request's body.
import type { HumanRequest } from '../../../api/types';

const FENCE_OR_RULE = /^[ \t]*(?:```|~~~|-{3,}|\*{3,}|={3,})[ \t]*$/;
const BLOCK_MARKER = /^ {0,3}(?:>[ \t]?|#{1,6}[ \t]+|[-*+][ \t]+|\d+[.)][ \t]+)/;

function plainLine(line: string): string {
  let s = line
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/`([^`]*)`/g, '$1');
  // Nested markers ("> - 1. text") come off one at a time.
  for (let i = 0; i < 4; i++) {
    const m = BLOCK_MARKER.exec(s);
    if (!m) break;
    s = s.slice(m[0].length);
  }
  s = s
    .replace(/\*\*(?=\S)(.+?)(?<=\S)\*\*/g, '$1')
    .replace(/__(?=\S)(.+?)(?<=\S)__/g, '$1')
    .replace(/~~(?=\S)(.+?)(?<=\S)~~/g, '$1')
    .replace(/\*(?=[^\s*])([^*]*?)(?<=[^\s*])\*/g, '$1')
    // Underscores inside words (snake_case) are not emphasis.
    .replace(/(?<![\p{L}\p{N}_])_(?=[^\s_])([^_]*?)(?<=[^\s_])_(?![\p{L}\p{N}_])/gu, '$1')
    .replace(/\*\*|__/g, '');
  return s.replace(/\s+/g, ' ').trim();
}

/** The first line of a markdown text with its markup removed, cut to about `limit` characters. */
export function plainExcerpt(text: string | null | undefined, limit = 100): string {
  if (typeof text !== 'string' || text.trim() === '') return '';
  let excerpt = '';
  for (const line of text.split(/\r?\n/)) {
    if (FENCE_OR_RULE.test(line)) continue;
    excerpt = plainLine(line);
    if (excerpt !== '') break;
  }
  const chars = Array.from(excerpt);
  if (chars.length <= limit) return excerpt;
  let piece = chars.slice(0, limit).join('');
  const blank = piece.lastIndexOf(' ');
  if (blank >= 0 && Array.from(piece.slice(0, blank)).length > 60) piece = piece.slice(0, blank);
  return `${piece.trimEnd()}…`;
}

export interface RevivalSteps {
  cwd?: string;
  command?: string;
  port?: number;
}

export interface DemoBrief {
  /** Only the usable steps, in order; empty when there are none. */
  steps: string[];
  expected?: string;
  look_for?: string;
  url?: string;
  revival_steps?: RevivalSteps;
}

const isText = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';
const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

function readPort(v: unknown): number | undefined {
  if (typeof v === 'number') return Number.isFinite(v) ? v : undefined;
  if (isText(v)) {
    const n = Number(v.trim());
    return Number.isFinite(n) ? n : undefined;
  }
  return undefined;
}

function readRevival(v: unknown): RevivalSteps | undefined {
  if (!isObject(v)) return undefined;
  const out: RevivalSteps = {};
  if (isText(v.cwd)) out.cwd = v.cwd.trim();
  if (isText(v.command)) out.command = v.command.trim();
  const port = readPort(v.port);
  if (port !== undefined) out.port = port;
  return Object.keys(out).length > 0 ? out : undefined;
}

/** The brief of a demo request's body, or null when the body holds none (it is then plain markdown). */
export function parseDemoBrief(body: string): DemoBrief | null {
  let data: unknown;
  try {
    data = JSON.parse(body);
  } catch {
    return null;
  }
  if (!isObject(data)) return null;
  const brief: DemoBrief = { steps: Array.isArray(data.steps) ? data.steps.filter(isText) : [] };
  if (isText(data.expected)) brief.expected = data.expected;
  if (isText(data.look_for)) brief.look_for = data.look_for;
  if (isText(data.url)) brief.url = data.url.trim();
  const revival = readRevival(data.revival_steps);
  if (revival) brief.revival_steps = revival;
  const found =
    brief.steps.length > 0 || brief.expected || brief.look_for || brief.url || brief.revival_steps !== undefined;
  return found ? brief : null;
}

const KIND_NAMES: Record<string, string> = {
  question: 'Question',
  demo: 'Demo request',
  capture_approval: 'Screen capture approval',
};

/** The one-line headline of a request. */
export function requestHeadline(req: HumanRequest): string {
  const title = plainExcerpt(req.title);
  if (title !== '') return title;
  if (req.kind === 'demo') {
    const brief = parseDemoBrief(req.body);
    if (brief) {
      const source = brief.steps[0] ?? brief.expected ?? brief.look_for ?? brief.url;
      return plainExcerpt(source) || 'Demo request';
    }
  }
  const body = plainExcerpt(req.body);
  if (body !== '') return body;
  return Object.hasOwn(KIND_NAMES, req.kind) ? KIND_NAMES[req.kind] : req.kind;
}

function createdMs(req: HumanRequest): number {
  const ms = typeof req.created_at === 'string' && req.created_at !== '' ? Date.parse(req.created_at) : NaN;
  // Missing or unreadable times count as the oldest.
  return Number.isNaN(ms) ? -Infinity : ms;
}

/** Live requests first, then oldest first, then by id; a new array. */
export function requestOrder(reqs: readonly HumanRequest[]): HumanRequest[] {
  return [...reqs].sort((a, b) => {
    if (a.live !== b.live) return a.live ? -1 : 1;
    const ta = createdMs(a);
    const tb = createdMs(b);
    if (ta !== tb) return ta < tb ? -1 : 1;
    return a.id - b.id;
  });
}
