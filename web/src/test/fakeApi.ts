// A fake ApiClient for store and component tests: every method is a vi.fn
// that rejects with "unexpected call <name>" unless the test says otherwise,
// so a call nobody expected shows up as a failure instead of passing quietly.
// Install one per test (beforeEach or inside the test); setup.ts puts a fresh
// strict fake back after every test.
import { vi, type Mock } from 'vitest';
import { ApiClient, setApiClient } from '../api/client';
import type { Attachment, Comment, HumanRequest, Run, StatusInfo, Task, TaskPR } from '../api/types';

type Methods = {
  [K in keyof ApiClient as ApiClient[K] extends (...args: never[]) => unknown ? K : never]: ApiClient[K];
};
export type ApiMethodName = keyof Methods;
export type FakeApi = { baseUrl: string } & { [K in ApiMethodName]: Mock<Methods[K]> };
export type FakeApiOverrides = Partial<{ [K in ApiMethodName]: Methods[K] }>;

const methodNames = Object.getOwnPropertyNames(ApiClient.prototype).filter(
  (name) => name !== 'constructor',
) as ApiMethodName[];

// The synchronous methods throw instead of rejecting.
const syncMethods = new Set<ApiMethodName>(['attachmentDataUrl', 'connectSSE']);

export function fakeApi(overrides: FakeApiOverrides = {}): FakeApi {
  const fake: Record<string, unknown> = { baseUrl: '' };
  for (const name of methodNames) {
    const unexpected = syncMethods.has(name)
      ? () => {
          throw new Error(`unexpected call ${name}`);
        }
      : () => Promise.reject(new Error(`unexpected call ${name}`));
    fake[name] = vi.fn(overrides[name] ?? unexpected);
  }
  const api = fake as FakeApi;
  setApiClient(api as unknown as ApiClient);
  return api;
}

// fakeApi({ listTasks: resolves([task]) })
export function resolves<T>(value: T): () => Promise<T> {
  return () => Promise.resolve(value);
}

export function rejects(err: unknown): () => Promise<never> {
  return () => Promise.reject(err);
}

// A promise the test settles by hand, for answers that arrive out of order.
export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (err: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets pending promise callbacks run (works under fake timers too).
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

export function makeTask(fields: Partial<Task> & { id: number }): Task {
  return {
    display_id: `QL${fields.id}`,
    title: `Task ${fields.id}`,
    prompt: '',
    repo_path: '',
    size: 'medium',
    model: '',
    sort_order: fields.id,
    status: 'queued',
    created_at: '2026-01-05T09:00:00Z',
    updated_at: '2026-01-05T09:00:00Z',
    attempt_reset_run_id: 0,
    has_session: false,
    ...fields,
  };
}

export function makePR(fields: Partial<TaskPR> & { id: number }): TaskPR {
  return {
    task_id: 1,
    run_id: 1,
    repo: '',
    branch: '',
    pr_url: '',
    worked_in: '',
    created_at: '',
    lines_added: 0,
    lines_removed: 0,
    pr_state: '',
    pr_is_draft: false,
    pr_checked_at: '',
    pr_probe_failures: 0,
    ...fields,
  };
}

export function makeRun(fields: Partial<Run> & { id: number; task_id: number }): Run {
  return {
    session_id: '',
    worktree_path: '',
    branch: '',
    repo_path: '',
    pid: 0,
    status: 'succeeded',
    attempt: 1,
    cost_usd: 0,
    num_turns: 0,
    pr_url: '',
    error: '',
    window_id: '',
    rate_limit_reset_at: '',
    started_at: '2026-01-05T09:00:00Z',
    ended_at: '',
    agent_repo: '',
    agent_worked_in: '',
    model: '',
    lines_added: 0,
    lines_removed: 0,
    ...fields,
  };
}

export function makeRequest(fields: Partial<HumanRequest> & { id: number; task_id: number }): HumanRequest {
  return {
    run_id: 0,
    kind: 'question',
    title: `Request ${fields.id}`,
    body: '',
    status: 'pending',
    live: false,
    created_at: '2026-01-05T09:00:00Z',
    answered_at: '',
    ...fields,
  };
}

export function makeComment(fields: Partial<Comment> & { id: number; task_id: number }): Comment {
  return {
    author: 'user',
    body: `Comment ${fields.id}`,
    created_at: '2026-01-05T09:00:00Z',
    consumed_by_run: 0,
    ...fields,
  };
}

export function makeAttachment(fields: Partial<Attachment> & { id: number; task_id: number }): Attachment {
  return {
    filename: `image-${fields.id}.png`,
    content_type: 'image/png',
    size_bytes: 1024,
    created_at: '2026-01-05T09:00:00Z',
    ...fields,
  };
}

// The scheduler's status with nothing running.
export function makeStatus(fields: Partial<StatusInfo> = {}): StatusInfo {
  return {
    window_state: 'open',
    five_hour_util: 0,
    seven_day_util: 0,
    resets_at: '',
    running_count: 0,
    running_runs: [],
    account: '',
    pending_request_count: 0,
    ...fields,
  };
}
