// The unfinished new task, kept in session storage so that it survives
// closing the dialog and reloading the page.
export const DRAFT_KEY = 'quorlane:task-form-draft';

export interface TaskDraft {
  title: string;
  prompt: string;
  model: string;
  backlog: boolean;
}

export const EMPTY_DRAFT: TaskDraft = { title: '', prompt: '', model: '', backlog: false };

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// Anything unreadable counts as no draft.
export function readDraft(): TaskDraft {
  try {
    const raw = sessionStorage.getItem(DRAFT_KEY);
    if (raw === null) return EMPTY_DRAFT;
    const value: unknown = JSON.parse(raw);
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return EMPTY_DRAFT;
    const v = value as Record<string, unknown>;
    return { title: text(v.title), prompt: text(v.prompt), model: text(v.model), backlog: v.backlog === true };
  } catch {
    return EMPTY_DRAFT;
  }
}

// Storage may be full or switched off; the form works without it.
export function writeDraft(draft: TaskDraft): void {
  try {
    sessionStorage.setItem(DRAFT_KEY, JSON.stringify(draft));
  } catch {
    // ignored
  }
}

export function removeDraft(): void {
  try {
    sessionStorage.removeItem(DRAFT_KEY);
  } catch {
    // ignored
  }
}
