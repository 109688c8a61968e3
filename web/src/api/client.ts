// The one client every call to the daemon goes through.
import { apiBase } from './base';
import type {
  AccountsAnswer,
  AchievementsData,
  Attachment,
  CaffeinateStatus,
  Capture,
  CaptureFields,
  CheckoutResult,
  Comment,
  ConfigRecord,
  CostEfficiency,
  HumanRequest,
  LeaderboardData,
  ModelInfo,
  Run,
  RunLogEvent,
  RunResume,
  StatusInfo,
  StreakData,
  Task,
  TaskFields,
  TaskPR,
  TaskStats,
  UsageHistoryPoint,
  UsageSnapshot,
  VoiceStatus,
} from './types';

export class ApiError extends Error {
  readonly status: number;
  readonly body: string;

  constructor(status: number, body: string) {
    super(`API error ${status}: ${body}`);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

// The text a failure toast shows for any failure.
export function errorMessage(err: unknown): string {
  if (err instanceof ApiError) {
    const body = err.body.trim();
    if (body !== '') return daemonErrorText(body) ?? body;
  }
  if (err instanceof Error && err.message !== '') return err.message;
  if (typeof err === 'string' && err.trim() !== '') return err.trim();
  return 'Something went wrong.';
}

// The daemon's error bodies are {"error": message}.
function daemonErrorText(body: string): string | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return undefined;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return undefined;
  const text = (parsed as { error?: unknown }).error;
  return typeof text === 'string' && text.trim() !== '' ? text.trim() : undefined;
}

// A small JSON answer such as {"status":"deleted"}.
export interface StatusWord {
  status: string;
}

export interface CaffeinateToggle {
  active: boolean;
  status: CaffeinateStatus;
}

export interface FinishCaptureFields {
  video_path: string;
  transcript: string;
  duration_sec: number;
}

export interface ListRunsQuery {
  limit?: number;
  taskId?: number;
}

// GET /api/usage answers {} while the daemon has no reading stored.
export type UsageAnswer = Partial<UsageSnapshot>;

type Method = 'GET' | 'POST' | 'PUT' | 'DELETE';

async function failUnlessOk(res: Response): Promise<void> {
  if (res.ok) return;
  let text = '';
  try {
    text = await res.text();
  } catch {
    // An unreadable error body counts as empty.
  }
  throw new ApiError(res.status, text || res.statusText);
}

// A JSON call up to its successful answer, whose body is still unread.
async function ask(method: Method, url: string, body?: unknown): Promise<Response> {
  const init: RequestInit = { method, headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(url, init);
  await failUnlessOk(res);
  return res;
}

async function call<T>(method: Method, url: string, body?: unknown): Promise<T> {
  return (await (await ask(method, url, body)).json()) as T;
}

// For calls whose answer nobody uses: it is still parsed, so a broken answer
// fails the call.
async function send(method: Method, url: string, body?: unknown): Promise<void> {
  await call<unknown>(method, url, body);
}

async function upload<T>(url: string, form: FormData): Promise<T> {
  // No Content-Type of our own: the form sets its boundary.
  const res = await fetch(url, { method: 'POST', body: form });
  await failUnlessOk(res);
  return (await res.json()) as T;
}

// The prototype holds exactly the table's methods (the test fake mirrors it),
// so the helpers above live outside the class.
export class ApiClient {
  readonly baseUrl: string;

  constructor(baseUrl: string) {
    this.baseUrl = baseUrl.endsWith('/') ? baseUrl.slice(0, -1) : baseUrl;
  }

  listTasks(): Promise<Task[]> {
    return call('GET', `${this.baseUrl}/api/tasks`);
  }

  createTask(fields: TaskFields): Promise<Task> {
    return call('POST', `${this.baseUrl}/api/tasks`, fields);
  }

  updateTask(id: number, fields: TaskFields): Promise<Task> {
    return call('PUT', `${this.baseUrl}/api/tasks/${id}`, fields);
  }

  deleteTask(id: number): Promise<void> {
    return send('DELETE', `${this.baseUrl}/api/tasks/${id}`);
  }

  changeTaskStatus(id: number, status: string): Promise<void> {
    return send('POST', `${this.baseUrl}/api/tasks/${id}/status`, { status });
  }

  runTaskNow(id: number): Promise<void> {
    return send('POST', `${this.baseUrl}/api/tasks/${id}/run-now`);
  }

  getTaskStats(): Promise<Record<string, TaskStats>> {
    return call('GET', `${this.baseUrl}/api/tasks/stats`);
  }

  reorderTasks(orderedIds: number[]): Promise<void> {
    return send('POST', `${this.baseUrl}/api/tasks/reorder`, { ordered_ids: orderedIds });
  }

  listComments(taskId: number): Promise<Comment[]> {
    return call('GET', `${this.baseUrl}/api/tasks/${taskId}/comments`);
  }

  createComment(taskId: number, body: string): Promise<Comment> {
    return call('POST', `${this.baseUrl}/api/tasks/${taskId}/comments`, { body });
  }

  listAttachments(taskId: number): Promise<Attachment[]> {
    return call('GET', `${this.baseUrl}/api/tasks/${taskId}/attachments`);
  }

  uploadAttachment(taskId: number, file: File): Promise<Attachment> {
    const form = new FormData();
    form.append('file', file, file.name);
    return upload(`${this.baseUrl}/api/tasks/${taskId}/attachments`, form);
  }

  // No header, and a successful answer is not read.
  async deleteAttachment(id: number): Promise<void> {
    const res = await fetch(`${this.baseUrl}/api/attachments/${id}`, { method: 'DELETE' });
    await failUnlessOk(res);
  }

  attachmentDataUrl(id: number): string {
    return `${this.baseUrl}/api/attachments/${id}/data`;
  }

  checkoutTask(id: number): Promise<CheckoutResult[]> {
    return call('POST', `${this.baseUrl}/api/tasks/${id}/checkout`);
  }

  refreshTaskPRs(id: number): Promise<TaskPR[]> {
    return call('POST', `${this.baseUrl}/api/tasks/${id}/prs/refresh`);
  }

  // limit and taskId go into the query only when given and not 0.
  listRuns(query: ListRunsQuery = {}): Promise<Run[]> {
    const params = new URLSearchParams();
    if (query.limit) params.set('limit', String(query.limit));
    if (query.taskId) params.set('task_id', String(query.taskId));
    const qs = params.toString();
    return call('GET', `${this.baseUrl}/api/runs${qs ? `?${qs}` : ''}`);
  }

  cancelRun(runId: number): Promise<void> {
    return send('POST', `${this.baseUrl}/api/runs/${runId}/cancel`);
  }

  // Any refusal (no log file yet) shows as an empty log.
  async getRunLog(runId: number): Promise<string> {
    const res = await fetch(`${this.baseUrl}/api/runs/${runId}/log`);
    if (!res.ok) return '';
    return res.text();
  }

  getRunEvents(runId: number): Promise<RunLogEvent[]> {
    return call('GET', `${this.baseUrl}/api/runs/${runId}/events`);
  }

  getRunResume(runId: number): Promise<RunResume> {
    return call('GET', `${this.baseUrl}/api/runs/${runId}/resume`);
  }

  getUsage(): Promise<UsageAnswer> {
    return call('GET', `${this.baseUrl}/api/usage`);
  }

  // Of each reading only what the chart draws, read as the answer arrives.
  // The reader is only the USAGE tab's: it loads beside the request.
  async getUsageHistory(hours = 5): Promise<UsageHistoryPoint[]> {
    const reader = import('./historyPoints');
    const res = await ask('GET', `${this.baseUrl}/api/usage/history?hours=${hours}`);
    const { readHistoryPoints } = await reader;
    return (await (res.body ? readHistoryPoints(res.body) : res.json())) as UsageHistoryPoint[];
  }

  getLeaderboard(): Promise<LeaderboardData> {
    return call('GET', `${this.baseUrl}/api/usage/leaderboard`);
  }

  getCostEfficiency(days = 30): Promise<CostEfficiency> {
    return call('GET', `${this.baseUrl}/api/usage/cost-efficiency?days=${days}`);
  }

  getStreak(): Promise<StreakData> {
    return call('GET', `${this.baseUrl}/api/usage/streak`);
  }

  getAchievements(): Promise<AchievementsData> {
    return call('GET', `${this.baseUrl}/api/usage/achievements`);
  }

  getStatus(): Promise<StatusInfo> {
    return call('GET', `${this.baseUrl}/api/status`);
  }

  getCaffeinate(): Promise<CaffeinateStatus> {
    return call('GET', `${this.baseUrl}/api/caffeinate`);
  }

  toggleCaffeinate(): Promise<CaffeinateToggle> {
    return call('POST', `${this.baseUrl}/api/caffeinate`);
  }

  getAccounts(): Promise<AccountsAnswer> {
    return call('GET', `${this.baseUrl}/api/accounts`);
  }

  selectAccount(configDir: string): Promise<void> {
    return send('POST', `${this.baseUrl}/api/accounts/select`, { config_dir: configDir });
  }

  voiceStatus(): Promise<VoiceStatus> {
    return call('GET', `${this.baseUrl}/api/voice/status`);
  }

  voiceInstall(): Promise<VoiceStatus> {
    return call('POST', `${this.baseUrl}/api/voice/install`);
  }

  transcribeAudio(audio: Blob): Promise<{ text: string }> {
    const form = new FormData();
    form.append('audio', audio, 'recording.webm');
    return upload(`${this.baseUrl}/api/voice/transcribe`, form);
  }

  createVoiceTask(text: string): Promise<Task> {
    return call('POST', `${this.baseUrl}/api/voice/task`, { text });
  }

  getModels(): Promise<ModelInfo[]> {
    return call('GET', `${this.baseUrl}/api/models`);
  }

  getConfig(): Promise<ConfigRecord> {
    return call('GET', `${this.baseUrl}/api/config`);
  }

  saveConfig(values: ConfigRecord): Promise<void> {
    return send('PUT', `${this.baseUrl}/api/config`, values);
  }

  listRequests(status?: string): Promise<HumanRequest[]> {
    const qs = status ? `?status=${encodeURIComponent(status)}` : '';
    return call('GET', `${this.baseUrl}/api/requests${qs}`);
  }

  getRequest(id: number): Promise<HumanRequest> {
    return call('GET', `${this.baseUrl}/api/requests/${id}`);
  }

  // result only when one was chosen.
  respondToRequest(id: number, body: string, result?: string): Promise<Comment> {
    return call('POST', `${this.baseUrl}/api/requests/${id}/respond`, result ? { body, result } : { body });
  }

  approveRequest(id: number, scope?: string): Promise<StatusWord> {
    return call('POST', `${this.baseUrl}/api/requests/${id}/approve`, { scope: scope === 'run' ? 'run' : 'once' });
  }

  denyRequest(id: number): Promise<StatusWord> {
    return call('POST', `${this.baseUrl}/api/requests/${id}/deny`, {});
  }

  listCaptures(taskId?: number): Promise<Capture[]> {
    return call('GET', `${this.baseUrl}/api/captures${taskId ? `?task_id=${taskId}` : ''}`);
  }

  getCapture(id: number): Promise<Capture> {
    return call('GET', `${this.baseUrl}/api/captures/${id}`);
  }

  createCapture(fields: CaptureFields): Promise<Capture> {
    return call('POST', `${this.baseUrl}/api/captures`, fields);
  }

  finishCapture(id: number, fields: FinishCaptureFields): Promise<StatusWord> {
    return call('POST', `${this.baseUrl}/api/captures/${id}/finish`, fields);
  }

  setCaptureNotes(id: number, notes: string): Promise<StatusWord> {
    return call('POST', `${this.baseUrl}/api/captures/${id}/notes`, { notes });
  }

  connectSSE(): EventSource {
    return new EventSource(`${this.baseUrl}/api/events`);
  }
}

let current: ApiClient = new ApiClient(apiBase);

export function api(): ApiClient {
  return current;
}

// Tests hand in a fake; nothing else replaces the client.
export function setApiClient(client: Partial<ApiClient> | ApiClient): void {
  current = client as ApiClient;
}
