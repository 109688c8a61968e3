import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';
import { resetStores } from '../stores';
import { ToastStore } from '../ui/toasts';
import { fakeApi } from './fakeApi';
import { FakeEventSource, installFakeEventSource } from './fakeEventSource';

installFakeEventSource();
fakeApi();

// The first markdown block of a file waits for its lazy chunk, which on a
// loaded machine takes longer than the library's one second.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  resetStores();
  ToastStore.getState().clear();
  FakeEventSource.reset();
  fakeApi();
});
