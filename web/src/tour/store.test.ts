import { beforeEach, describe, expect, it } from 'vitest';
import { TourStore } from './store';

const s = () => TourStore.getState();

beforeEach(() => {
  TourStore.setState(TourStore.getInitialState(), true);
});

describe('TourStore.autoStart', () => {
  it.each([
    ['not completed: opens at step 0, returning to the current tab', false, { open: true, step: 0, returnTab: 'usage' }],
    ['completed: stays closed', true, { open: false, step: 0, returnTab: null }],
  ] as const)('%s', (_name, completed, expected) => {
    s().autoStart(completed, 'usage');
    expect(s()).toMatchObject({ ...expected, autoStartChecked: true });
  });

  it('decides once per page: a later configuration never opens it', () => {
    s().autoStart(true, 'tasks');
    s().autoStart(false, 'tasks');
    expect(s().open).toBe(false);
  });

  it('does not reopen after being dismissed', () => {
    s().autoStart(false, 'tasks');
    s().close();
    s().autoStart(false, 'tasks');
    expect(s().open).toBe(false);
  });

  it('a replay started first wins over the automatic decision', () => {
    s().start('config');
    s().goTo(4);
    s().autoStart(false, 'tasks');
    expect(s()).toMatchObject({ open: true, step: 4, returnTab: 'config' });
  });
});

describe('TourStore steps', () => {
  it('walks forward, back and jumps within 0..9; next on the last step closes', () => {
    s().start();
    expect(s()).toMatchObject({ open: true, step: 0, returnTab: null, autoStartChecked: true });
    s().back();
    expect(s().step).toBe(0);
    s().next();
    s().next();
    expect(s().step).toBe(2);
    s().goTo(42);
    expect(s().step).toBe(9);
    s().goTo(-3);
    expect(s().step).toBe(0);
    s().goTo(9);
    s().next();
    expect(s().open).toBe(false);
  });
});
