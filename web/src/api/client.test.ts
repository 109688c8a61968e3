import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ApiClient, ApiError, errorMessage } from './client';
import { FakeEventSource } from '../test/fakeEventSource';

// The client's own calling convention is tested against a stubbed fetch; no
// other test touches fetch.
type Seen = { url: string; init: RequestInit | undefined };
let seen: Seen[];
let answer: () => Response;

beforeEach(() => {
  seen = [];
  answer = () => new Response('{"status":"ok"}', { status: 200 });
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      seen.push({ url, init });
      return answer();
    }),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const base = 'http://127.0.0.1:9200';
const client = () => new ApiClient(`${base}/`);

describe('errorMessage', () => {
  test.each<[string, unknown, string]>([
    ['daemon error object', new ApiError(409, '{"error":"run is not active"}'), 'run is not active'],
    ['error text trimmed', new ApiError(409, '{"error":"  padded  "}'), 'padded'],
    ['plain-text body', new ApiError(500, 'disk full\n'), 'disk full'],
    ['blank error member', new ApiError(400, ' {"error":"  "} '), '{"error":"  "}'],
    ['error member not a text', new ApiError(400, '{"error":42}'), '{"error":42}'],
    ['JSON list body', new ApiError(400, '["error"]'), '["error"]'],
    ['empty body: the message itself', new ApiError(500, ''), 'API error 500: '],
    ['blank body: the message itself', new ApiError(502, '  '), 'API error 502:   '],
    ['network failure', new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['error without message', new Error(''), 'Something went wrong.'],
    ['text', '  no route  ', 'no route'],
    ['blank text', '   ', 'Something went wrong.'],
    ['null', null, 'Something went wrong.'],
    ['undefined', undefined, 'Something went wrong.'],
    ['object', { error: 'x' }, 'Something went wrong.'],
  ])('%s', (_name, err, want) => {
    expect(errorMessage(err)).toBe(want);
  });

  test('ApiError carries status, body, name and message', () => {
    const err = new ApiError(404, 'task not found');
    expect(err).toBeInstanceOf(Error);
    expect([err.name, err.status, err.body, err.message]).toEqual([
      'ApiError',
      404,
      'task not found',
      'API error 404: task not found',
    ]);
  });
});

describe('JSON calling convention', () => {
  test.each<[string, (c: ApiClient) => Promise<unknown>, string, string, unknown]>([
    ['listTasks', (c) => c.listTasks(), 'GET', '/api/tasks', undefined],
    ['createTask', (c) => c.createTask({ title: 't', status: 'backlog' }), 'POST', '/api/tasks', { title: 't', status: 'backlog' }],
    ['updateTask', (c) => c.updateTask(3, { title: 'u' }), 'PUT', '/api/tasks/3', { title: 'u' }],
    ['deleteTask', (c) => c.deleteTask(3), 'DELETE', '/api/tasks/3', undefined],
    ['changeTaskStatus', (c) => c.changeTaskStatus(3, 'done'), 'POST', '/api/tasks/3/status', { status: 'done' }],
    ['runTaskNow', (c) => c.runTaskNow(3), 'POST', '/api/tasks/3/run-now', undefined],
    ['getTaskStats', (c) => c.getTaskStats(), 'GET', '/api/tasks/stats', undefined],
    ['reorderTasks', (c) => c.reorderTasks([2, 1]), 'POST', '/api/tasks/reorder', { ordered_ids: [2, 1] }],
    ['createComment', (c) => c.createComment(3, 'hi'), 'POST', '/api/tasks/3/comments', { body: 'hi' }],
    ['checkoutTask', (c) => c.checkoutTask(3), 'POST', '/api/tasks/3/checkout', undefined],
    ['refreshTaskPRs', (c) => c.refreshTaskPRs(3), 'POST', '/api/tasks/3/prs/refresh', undefined],
    ['listRuns, nothing given', (c) => c.listRuns(), 'GET', '/api/runs', undefined],
    ['listRuns, limit then task_id', (c) => c.listRuns({ taskId: 7, limit: 50 }), 'GET', '/api/runs?limit=50&task_id=7', undefined],
    ['listRuns, limit 0 left out', (c) => c.listRuns({ limit: 0, taskId: 7 }), 'GET', '/api/runs?task_id=7', undefined],
    ['listRuns, task 0 left out', (c) => c.listRuns({ limit: 10, taskId: 0 }), 'GET', '/api/runs?limit=10', undefined],
    ['cancelRun', (c) => c.cancelRun(9), 'POST', '/api/runs/9/cancel', undefined],
    ['getRunEvents', (c) => c.getRunEvents(9), 'GET', '/api/runs/9/events', undefined],
    ['getUsageHistory default', (c) => c.getUsageHistory(), 'GET', '/api/usage/history?hours=5', undefined],
    ['getUsageHistory', (c) => c.getUsageHistory(24), 'GET', '/api/usage/history?hours=24', undefined],
    ['getCostEfficiency default', (c) => c.getCostEfficiency(), 'GET', '/api/usage/cost-efficiency?days=30', undefined],
    ['toggleCaffeinate', (c) => c.toggleCaffeinate(), 'POST', '/api/caffeinate', undefined],
    ['selectAccount', (c) => c.selectAccount('/h/.claude'), 'POST', '/api/accounts/select', { config_dir: '/h/.claude' }],
    ['voiceInstall', (c) => c.voiceInstall(), 'POST', '/api/voice/install', undefined],
    ['createVoiceTask', (c) => c.createVoiceTask('fix it'), 'POST', '/api/voice/task', { text: 'fix it' }],
    ['saveConfig', (c) => c.saveConfig({ model: 'm' }), 'PUT', '/api/config', { model: 'm' }],
    ['listRequests, all', (c) => c.listRequests(), 'GET', '/api/requests', undefined],
    ['listRequests, pending', (c) => c.listRequests('pending'), 'GET', '/api/requests?status=pending', undefined],
    ['respondToRequest, no result', (c) => c.respondToRequest(4, 'ok'), 'POST', '/api/requests/4/respond', { body: 'ok' }],
    ['respondToRequest, result', (c) => c.respondToRequest(4, 'ok', 'Works'), 'POST', '/api/requests/4/respond', { body: 'ok', result: 'Works' }],
    ['approveRequest, default scope', (c) => c.approveRequest(4), 'POST', '/api/requests/4/approve', { scope: 'once' }],
    ['approveRequest, other scope', (c) => c.approveRequest(4, 'forever'), 'POST', '/api/requests/4/approve', { scope: 'once' }],
    ['approveRequest, run scope', (c) => c.approveRequest(4, 'run'), 'POST', '/api/requests/4/approve', { scope: 'run' }],
    ['denyRequest', (c) => c.denyRequest(4), 'POST', '/api/requests/4/deny', {}],
    ['listCaptures, all', (c) => c.listCaptures(), 'GET', '/api/captures', undefined],
    ['listCaptures, one task', (c) => c.listCaptures(2), 'GET', '/api/captures?task_id=2', undefined],
    ['finishCapture', (c) => c.finishCapture(5, { video_path: '', transcript: 't', duration_sec: 3 }), 'POST', '/api/captures/5/finish', { video_path: '', transcript: 't', duration_sec: 3 }],
  ])('%s', async (_name, invoke, method, path, body) => {
    await invoke(client());
    expect(seen).toHaveLength(1);
    const [{ url, init }] = seen;
    expect(url).toBe(base + path);
    expect(init?.method).toBe(method);
    // The JSON header goes on every JSON call, GET and DELETE too.
    expect(init?.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(init?.body === undefined ? undefined : JSON.parse(String(init.body))).toEqual(body);
    expect(init?.credentials).toBeUndefined();
    expect(init?.signal).toBeUndefined();
  });

  test('yields the parsed answer', async () => {
    answer = () => new Response('[{"id":1}]', { status: 200 });
    await expect(client().listTasks()).resolves.toEqual([{ id: 1 }]);
  });

  test('an empty base makes same-origin paths', async () => {
    await new ApiClient('').getStatus();
    expect(seen[0].url).toBe('/api/status');
  });

  test.each<[string, () => Response, Partial<ApiError>]>([
    ['daemon error body', () => new Response('{"error":"cannot delete a running task"}\n', { status: 409 }), { status: 409, body: '{"error":"cannot delete a running task"}\n' }],
    ['empty body: status text', () => new Response('', { status: 503, statusText: 'Service Unavailable' }), { status: 503, body: 'Service Unavailable' }],
    ['empty body, no status text', () => new Response('', { status: 500 }), { status: 500, body: '', message: 'API error 500: ' }],
  ])('a non-2xx answer fails with ApiError: %s', async (_name, make, want) => {
    answer = make;
    const err = await client().deleteTask(3).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject(want);
  });

  test('a 2xx answer that is not JSON fails the call, also where the answer is unused', async () => {
    answer = () => new Response('<html>proxy</html>', { status: 200 });
    await expect(client().listTasks()).rejects.toBeInstanceOf(SyntaxError);
    await expect(client().deleteTask(1)).rejects.toBeInstanceOf(SyntaxError);
  });

  test('a network failure rejects with its own error', async () => {
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')));
    const err = await client().listTasks().catch((e: unknown) => e);
    expect(err).not.toBeInstanceOf(ApiError);
    expect(errorMessage(err)).toBe('Failed to fetch');
  });
});

describe('calls outside the JSON convention', () => {
  test.each<[string, number, string]>([
    ['200 yields the text', 200, '{"type":"x"}\n'],
    ['404 yields the empty text', 404, ''],
    ['500 yields the empty text', 500, ''],
  ])('getRunLog: %s, sent without the JSON header', async (_name, status, want) => {
    answer = () => new Response(status === 200 ? '{"type":"x"}\n' : '{"error":"log not found"}', { status });
    await expect(client().getRunLog(12)).resolves.toBe(want);
    expect(seen[0].url).toBe(`${base}/api/runs/12/log`);
    expect(seen[0].init?.headers).toBeUndefined();
  });

  test('uploadAttachment sends the file under "file" with its own name and no Content-Type', async () => {
    answer = () => new Response('{"id":5,"filename":"shot.png"}', { status: 201 });
    const file = new File(['png'], 'shot.png', { type: 'image/png' });
    await expect(client().uploadAttachment(3, file)).resolves.toMatchObject({ id: 5 });
    const { url, init } = seen[0];
    expect([url, init?.method, init?.headers]).toEqual([`${base}/api/tasks/3/attachments`, 'POST', undefined]);
    const sent = (init?.body as FormData).get('file') as File;
    expect(sent.name).toBe('shot.png');
  });

  test('transcribeAudio sends the recording under "audio" as recording.webm', async () => {
    answer = () => new Response('{"text":"hello"}', { status: 200 });
    await expect(client().transcribeAudio(new Blob(['ogg']))).resolves.toEqual({ text: 'hello' });
    const { url, init } = seen[0];
    expect([url, init?.headers]).toEqual([`${base}/api/voice/transcribe`, undefined]);
    expect(((init?.body as FormData).get('audio') as File).name).toBe('recording.webm');
  });

  test('uploads fail like JSON calls', async () => {
    answer = () => new Response('{"error":"file too large (max 10 MB)"}', { status: 413 });
    const err = await client().uploadAttachment(3, new File(['x'], 'a.png')).catch((e: unknown) => e);
    expect(errorMessage(err)).toBe('file too large (max 10 MB)');
  });

  test('deleteAttachment sends no header and does not read a successful answer', async () => {
    const res = new Response('not json', { status: 200 });
    answer = () => res;
    await expect(client().deleteAttachment(8)).resolves.toBeUndefined();
    expect(seen[0]).toEqual({ url: `${base}/api/attachments/8`, init: { method: 'DELETE' } });
    expect(res.bodyUsed).toBe(false);

    answer = () => new Response('{"error":"attachment not found"}', { status: 404 });
    await expect(client().deleteAttachment(8)).rejects.toMatchObject({ status: 404 });
  });

  test('attachmentDataUrl and connectSSE make no request', () => {
    expect(client().attachmentDataUrl(8)).toBe(`${base}/api/attachments/8/data`);
    const es = client().connectSSE() as unknown as FakeEventSource;
    expect(es.url).toBe(`${base}/api/events`);
    expect(seen).toEqual([]);
  });
});
