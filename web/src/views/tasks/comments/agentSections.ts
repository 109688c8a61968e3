// Agent comments follow the output protocol the agent is taught: headed
// sections (Summary, Changes, Verification...) and a trailer of RESULT:/PR:
// lines for the daemon. The page shows the sections it knows, labelled.

export type AgentSectionKey = 'summary' | 'changes' | 'verify' | 'docs' | 'bootstrap';

export interface AgentSection {
  key: AgentSectionKey;
  label: string;
  text: string;
}

const LABELS: Record<AgentSectionKey, string> = {
  summary: 'Summary',
  changes: 'Changes',
  verify: 'Verification',
  docs: 'Documentation',
  bootstrap: 'Worktree Bootstrap',
};

const ORDER: readonly AgentSectionKey[] = ['summary', 'changes', 'verify', 'docs', 'bootstrap'];

const HEADINGS: Record<string, AgentSectionKey> = {
  summary: 'summary',
  changes: 'changes',
  'what changed': 'changes',
  verification: 'verify',
  verify: 'verify',
  tests: 'verify',
  'level of effort': 'verify',
  documentation: 'docs',
  docs: 'docs',
  'worktree bootstrap': 'bootstrap',
  bootstrap: 'bootstrap',
};

const HASH_HEADING = /^##[ \t]+(.*?)[ \t]*$/;
const COLON_HEADING = /^([A-Z][A-Za-z \t]*):[ \t]*$/;
const TRAILER = /^(RESULT|WORKED_IN|REPO|BRANCH|PR):[ \t]/;

interface Heading {
  key: AgentSectionKey;
  /** Offset of the heading line. */
  start: number;
  /** Offset of the line after it. */
  textStart: number;
}

function findHeadings(body: string): Heading[] {
  const found: Heading[] = [];
  let offset = 0;
  for (const line of body.split('\n')) {
    const match = HASH_HEADING.exec(line) ?? COLON_HEADING.exec(line);
    const key = match ? HEADINGS[match[1].trim().toLowerCase()] : undefined;
    const next = offset + line.length + 1;
    if (key !== undefined) found.push({ key, start: offset, textStart: Math.min(next, body.length) });
    offset = next;
  }
  return found;
}

function sectionText(raw: string): string {
  const lines = raw.split('\n');
  const cut = lines.findIndex((l) => TRAILER.test(l));
  const kept = (cut === -1 ? lines : lines.slice(0, cut)).filter((l) => !TRAILER.test(l));
  return kept.join('\n').trim();
}

/**
 * The known sections of an agent comment in display order, each non-empty.
 * Empty when the body has none, in which case it is shown whole.
 */
export function agentSections(body: string): AgentSection[] {
  const headings = findHeadings(body);
  const texts = new Map<AgentSectionKey, string>();
  headings.forEach((h, i) => {
    const end = i + 1 < headings.length ? headings[i + 1].start : body.length;
    const text = sectionText(body.slice(h.textStart, end));
    if (text === '') return;
    const before = texts.get(h.key);
    // Verification may be reported in several parts (tests, effort); the rest keep the latest.
    texts.set(h.key, h.key === 'verify' && before !== undefined ? `${before}\n${text}` : text);
  });
  return ORDER.filter((key) => texts.has(key)).map((key) => ({ key, label: LABELS[key], text: texts.get(key)! }));
}
