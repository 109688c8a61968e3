export * from './tasks';
export * from './runs';
export * from './usage';
export * from './requests';
export * from './config';
export * from './connection';
export * from './events';
export { deepEqual, shareList } from './share';

import { ConfigStore } from './config';
import { ConnectionStore, resetConnectionInternals } from './connection';
import { RequestStore } from './requests';
import { RunStore, resetRunInternals } from './runs';
import { TaskStore, resetTaskInternals } from './tasks';
import { UsageStore, resetUsageInternals } from './usage';

// Every store back to its state at page load (for tests).
export function resetStores(): void {
  resetConnectionInternals();
  resetTaskInternals();
  resetRunInternals();
  resetUsageInternals();
  TaskStore.setState(TaskStore.getInitialState(), true);
  RunStore.setState(RunStore.getInitialState(), true);
  UsageStore.setState(UsageStore.getInitialState(), true);
  RequestStore.setState(RequestStore.getInitialState(), true);
  ConfigStore.setState(ConfigStore.getInitialState(), true);
  ConnectionStore.setState(ConnectionStore.getInitialState(), true);
}
