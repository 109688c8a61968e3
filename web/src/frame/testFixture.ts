// A fake daemon for the frame's component tests: the first loads answer, everything
// else is an unexpected call unless the test adds it.
import type { ConfigRecord, StatusInfo, Task, UsageSnapshot } from '../api/types';
import { fakeApi, makeStatus, resolves, type FakeApiOverrides } from '../test/fakeApi';

export const IDLE_STATUS: StatusInfo = makeStatus();

export interface FrameData {
  tasks?: Task[];
  config?: ConfigRecord;
  usage?: Partial<UsageSnapshot>;
}

export function frameApi(data: FrameData = {}, overrides: FakeApiOverrides = {}) {
  return fakeApi({
    listTasks: () => Promise.resolve(data.tasks ?? []),
    getTaskStats: resolves({}),
    listRequests: resolves([]),
    getUsage: () => Promise.resolve(data.usage ?? {}),
    getStatus: resolves(IDLE_STATUS),
    getConfig: () => Promise.resolve(data.config ?? { onboarding_completed: true }),
    saveConfig: resolves(undefined),
    connectSSE: () => new EventSource('/api/events'),
    ...overrides,
  });
}
