import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';
import { resetStores } from '../stores';
import { ToastStore } from '../ui/toasts';
import { DEADLINE_MS } from './eventually';
import { fakeApi } from './fakeApi';
import { FakeEventSource, installFakeEventSource } from './fakeEventSource';

installFakeEventSource();
fakeApi();

// jsdom lays nothing out: keeping a row in view has nothing to scroll.
if (typeof Element !== 'undefined') Element.prototype.scrollIntoView ??= function scrollIntoView() {};

// findBy and waitFor wait for what must happen (the first markdown block of a
// file waits for its lazy chunk, slow on a busy machine) up to the deadline of
// every other wait of the tests; the test's own limit lies beyond it, so a
// wait that fails says what it waited for.
configure({ asyncUtilTimeout: DEADLINE_MS });

afterEach(() => {
  cleanup();
  resetStores();
  ToastStore.getState().clear();
  FakeEventSource.reset();
  fakeApi();
});
