import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetStores } from '../stores';
import { ToastStore } from '../ui/toasts';
import { fakeApi } from './fakeApi';
import { FakeEventSource, installFakeEventSource } from './fakeEventSource';

installFakeEventSource();
fakeApi();

afterEach(() => {
  cleanup();
  resetStores();
  ToastStore.getState().clear();
  FakeEventSource.reset();
  fakeApi();
});
