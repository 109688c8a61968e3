// What each event of the daemon's stream does to the stores.
import type { HumanRequest, Run, StatusInfo, Task, UsageSnapshot } from '../api/types';
import { RequestStore } from './requests';
import { RunStore } from './runs';
import { isIdList, isRecord } from './share';
import { TaskStore } from './tasks';
import { UsageStore } from './usage';

export const voiceOpenEvent = 'quorlane-voice-open';

// The events the connection listens to; "caffeinate" and "notification" are
// not (the shell shows notifications).
export const streamEvents = ['usage', 'status', 'task', 'run', 'request', 'voice-open'] as const;

type Parsed = { ok: true; value: unknown } | { ok: false };

function parse(data: string): Parsed {
  try {
    return { ok: true, value: JSON.parse(data) };
  } catch {
    return { ok: false };
  }
}

function onRun(value: unknown): void {
  const runs = RunStore.getState();
  const open = TaskStore.getState().selectedTask;
  // The event holds the newest 50 runs of all tasks, which may miss some of
  // the open task's runs: ask for that task's own list instead.
  if (open !== null && runs.activeTaskId === open.id) {
    void runs.refreshRuns();
  } else if (isIdList<Run>(value)) {
    runs.applyRuns(value);
  } else {
    void runs.fetchRuns(runs.activeTaskId);
  }
}

export function handleEvent(name: string, data: string): void {
  const parsed = parse(data);
  switch (name) {
    case 'usage':
      if (parsed.ok && isRecord(parsed.value)) UsageStore.getState().applyUsage(parsed.value as Partial<UsageSnapshot>);
      return;
    case 'status':
      if (parsed.ok && isRecord(parsed.value)) UsageStore.getState().applyStatus(parsed.value as unknown as StatusInfo);
      return;
    case 'task':
      if (!parsed.ok) return;
      if (isIdList<Task>(parsed.value)) TaskStore.getState().applyTasks(parsed.value);
      else void TaskStore.getState().fetchTasks();
      return;
    case 'run':
      if (parsed.ok) onRun(parsed.value);
      return;
    case 'request':
      if (parsed.ok && isIdList<HumanRequest>(parsed.value)) RequestStore.getState().applyRequests(parsed.value);
      else void RequestStore.getState().fetchRequests();
      // A request changes task states.
      void TaskStore.getState().fetchTasks();
      return;
    case 'voice-open':
      window.dispatchEvent(new Event(voiceOpenEvent));
      return;
  }
}

// After an outage of the stream: what the page shows of the daemon's state is
// read anew, since nothing that changed meanwhile came as an event.
export function resyncStores(): void {
  void TaskStore.getState().fetchTasks();
  void UsageStore.getState().fetchStatus();
  void UsageStore.getState().fetchUsage();
  void RequestStore.getState().fetchRequests();
}
