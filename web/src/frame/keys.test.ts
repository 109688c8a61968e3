import { describe, expect, it, vi, type Mock } from 'vitest';
import type { Task } from '../api/types';
import { makeTask } from '../test/fakeApi';
import { handleFrameKey, type KeyContext } from './keys';

function task(id: number, status = 'queued'): Task {
  return makeTask({ id, title: `task ${id}`, status });
}

const ROWS = [task(1), task(2, 'awaiting_human'), task(3)];
const SELECTED = task(7, 'running');

type Action =
  | 'setHelpOpen'
  | 'closeTaskPage'
  | 'startNewTask'
  | 'setFocusIndex'
  | 'openTask'
  | 'switchTab'
  | 'setFilter'
  | 'changeStatus'
  | 'askRunNow';

const ACTIONS: Action[] = [
  'setHelpOpen',
  'closeTaskPage',
  'startNewTask',
  'setFocusIndex',
  'openTask',
  'switchTab',
  'setFilter',
  'changeStatus',
  'askRunNow',
];

function context(over: Partial<KeyContext> = {}) {
  const fns = Object.fromEntries(ACTIONS.map((a) => [a, vi.fn<(...args: unknown[]) => void>()])) as Record<
    Action,
    Mock<(...args: unknown[]) => void>
  >;
  const ctx: KeyContext = {
    tourOpen: false,
    dialogOpen: false,
    activeElement: null,
    submitTarget: () => null,
    tab: 'tasks',
    helpOpen: false,
    selectedTask: null,
    focusIndex: -1,
    rows: ROWS,
    ...fns,
    ...over,
  };
  return { ctx, fns };
}

function press(key: string, ctx: KeyContext, mods: { meta?: boolean; ctrl?: boolean; alt?: boolean } = {}) {
  const preventDefault = vi.fn();
  handleFrameKey({ key, metaKey: !!mods.meta, ctrlKey: !!mods.ctrl, altKey: !!mods.alt, preventDefault }, ctx);
  return preventDefault.mock.calls.length > 0;
}

// Each case: the key, the context, and the one action expected with its arguments (or
// none: nothing happens and the key keeps its default).
type Case = [string, string, Partial<KeyContext>, [Action, ...unknown[]] | null];

const CASES: Case[] = [
  ['Escape closes the help first', 'Escape', { helpOpen: true, selectedTask: SELECTED }, ['setHelpOpen', false]],
  ['Escape closes the task page', 'Escape', { selectedTask: SELECTED }, ['closeTaskPage']],
  ['Escape with nothing open', 'Escape', {}, null],
  ['? shows the help', '?', {}, ['setHelpOpen', true]],
  ['? hides the help', '?', { helpOpen: true }, ['setHelpOpen', false]],
  ['n starts a new task', 'n', { tab: 'runs', selectedTask: SELECTED }, ['startNewTask']],
  ['j from no focus to the first row', 'j', {}, ['setFocusIndex', 0]],
  ['ArrowDown moves on', 'ArrowDown', { focusIndex: 0 }, ['setFocusIndex', 1]],
  ['j stops at the last row', 'j', { focusIndex: 2 }, ['setFocusIndex', 2]],
  ['j with no rows', 'j', { rows: [] }, null],
  ['k moves back', 'k', { focusIndex: 2 }, ['setFocusIndex', 1]],
  ['ArrowUp stops at the first row', 'ArrowUp', { focusIndex: 0 }, ['setFocusIndex', 0]],
  ['Enter opens the focused row (awaiting_human under active)', 'Enter', { focusIndex: 1 }, ['openTask', ROWS[1]]],
  ['Enter without focus', 'Enter', {}, null],
  ['j with a task selected', 'j', { selectedTask: SELECTED }, null],
  ['j on RUNS', 'j', { tab: 'runs' }, null],
  ['k on RUNS', 'k', { tab: 'runs', focusIndex: 1 }, null],
  ['Enter on RUNS', 'Enter', { tab: 'runs', focusIndex: 1 }, null],
  ['1 switches to TASKS', '1', { tab: 'config' }, ['switchTab', 'tasks']],
  ['2 switches to RUNS', '2', {}, ['switchTab', 'runs']],
  ['3 switches to USAGE', '3', {}, ['switchTab', 'usage']],
  ['4 switches to CONFIG, also from RUNS', '4', { tab: 'runs' }, ['switchTab', 'config']],
  ['5 is no tab', '5', {}, null],
  ['a sets the active filter', 'a', { focusIndex: 2 }, ['setFilter', 'active']],
  ['c sets the completed filter', 'c', {}, ['setFilter', 'completed']],
  ['f sets the failed filter', 'f', {}, ['setFilter', 'failed']],
  ['a on RUNS', 'a', { tab: 'runs' }, null],
  ['c on USAGE', 'c', { tab: 'usage' }, null],
  ['f with a task selected', 'f', { selectedTask: SELECTED }, null],
  ['q queues the selected task', 'q', { selectedTask: SELECTED }, ['changeStatus', 7, 'queued']],
  ['d marks it done', 'd', { selectedTask: SELECTED }, ['changeStatus', 7, 'done']],
  ['x dismisses it', 'x', { selectedTask: SELECTED }, ['changeStatus', 7, 'dismissed']],
  ['b puts it in the backlog, also from another tab', 'b', { selectedTask: SELECTED, tab: 'runs' }, ['changeStatus', 7, 'backlog']],
  ['d without a selection', 'd', {}, null],
  ['r asks to run the selected task', 'r', { selectedTask: SELECTED }, ['askRunNow', 7]],
  ['r without a selection', 'r', {}, null],
  ['an unbound key', 'z', {}, null],
];

describe('handleFrameKey', () => {
  it.each(CASES)('%s', (_name, key, over, expected) => {
    const { ctx, fns } = context(over);
    const prevented = press(key, ctx);
    const called = ACTIONS.filter((a) => fns[a].mock.calls.length > 0);
    if (!expected) {
      expect(called).toEqual([]);
      expect(prevented).toBe(false);
      return;
    }
    const [action, ...args] = expected;
    // a filter key also drops the keyboard focus
    expect(called).toEqual(action === 'setFilter' ? ['setFocusIndex', 'setFilter'] : [action]);
    expect(fns[action]).toHaveBeenCalledWith(...args);
    if (action === 'setFilter') expect(fns.setFocusIndex).toHaveBeenCalledWith(-1);
    expect(prevented).toBe(true);
  });

  describe('what keeps keys away from the table', () => {
    const input = document.createElement('input');
    const textarea = document.createElement('textarea');
    const select = document.createElement('select');
    const editable = document.createElement('div');
    editable.contentEditable = 'true';
    document.body.append(input, textarea, select, editable);
    // jsdom does not derive isContentEditable from the attribute
    Object.defineProperty(editable, 'isContentEditable', { value: true });

    it.each<[string, Partial<KeyContext>]>([
      ['the tour is open', { tourOpen: true }],
      ['a dialog is open', { dialogOpen: true }],
      ['focus in an input', { activeElement: input }],
      ['focus in a text area', { activeElement: textarea }],
      ['focus in a select', { activeElement: select }],
      ['focus in an editable element', { activeElement: editable }],
    ])('%s: n, digits, ? and Escape do nothing', (_name, over) => {
      for (const key of ['n', '2', '?', 'Escape', 'j', 'q']) {
        const { ctx, fns } = context({ selectedTask: SELECTED, helpOpen: true, ...over });
        expect(press(key, ctx)).toBe(false);
        expect(ACTIONS.filter((a) => fns[a].mock.calls.length > 0)).toEqual([]);
      }
    });

    describe('Enter and Space on a focused control are its own', () => {
      const link = document.createElement('a');
      link.href = '#somewhere';
      const roleButton = document.createElement('div');
      roleButton.setAttribute('role', 'button');

      it.each<[string, Element]>([
        ['a button', document.createElement('button')],
        ['a link', link],
        ['an element with the button role', roleButton],
        ['a summary', document.createElement('summary')],
      ])('%s', (_name, el) => {
        for (const key of ['Enter', ' ']) {
          const { ctx, fns } = context({ focusIndex: 1, activeElement: el });
          expect(press(key, ctx)).toBe(false);
          expect(ACTIONS.filter((a) => fns[a].mock.calls.length > 0)).toEqual([]);
        }
        // Its other keys are the frame's.
        const { ctx, fns } = context({ focusIndex: 1, activeElement: el });
        expect(press('j', ctx)).toBe(true);
        expect(fns.setFocusIndex).toHaveBeenCalledWith(2);
      });

      it.each<[string, Element]>([
        ['an anchor without a link', document.createElement('a')],
        ['a plain element', document.createElement('div')],
      ])('Enter on %s opens the focused row', (_name, el) => {
        const { ctx, fns } = context({ focusIndex: 1, activeElement: el });
        expect(press('Enter', ctx)).toBe(true);
        expect(fns.openTask).toHaveBeenCalledWith(ROWS[1]);
      });
    });

    it.each([
      ['Cmd+R', 'r', { meta: true }],
      ['Ctrl+C', 'c', { ctrl: true }],
      ['Alt+1', '1', { alt: true }],
    ] as const)('%s is left to the browser', (_name, key, mods) => {
      const { ctx, fns } = context({ selectedTask: key === 'r' ? SELECTED : null });
      expect(press(key, ctx, mods)).toBe(false);
      expect(ACTIONS.filter((a) => fns[a].mock.calls.length > 0)).toEqual([]);
    });
  });

  describe('Cmd/Ctrl+Enter', () => {
    it.each<[string, Partial<KeyContext>]>([
      ['in a text field', { activeElement: document.createElement('textarea') }],
      ['over a dialog', { dialogOpen: true }],
      ['on the task list', { focusIndex: 1 }],
    ])('clicks the marked submit button %s', (_name, over) => {
      for (const mods of [{ meta: true }, { ctrl: true }]) {
        const submit = document.createElement('button');
        const click = vi.spyOn(submit, 'click');
        const { ctx, fns } = context({ submitTarget: () => submit, ...over });
        expect(press('Enter', ctx, mods)).toBe(true);
        expect(click).toHaveBeenCalledTimes(1);
        expect(fns.openTask).not.toHaveBeenCalled();
      }
    });

    it('does nothing while the tour is open', () => {
      const submit = document.createElement('button');
      const click = vi.spyOn(submit, 'click');
      const { ctx } = context({ submitTarget: () => submit, tourOpen: true });
      expect(press('Enter', ctx, { meta: true })).toBe(false);
      expect(click).not.toHaveBeenCalled();
    });

    it('without a submit button, goes on (and modified keys are not ours)', () => {
      const { ctx, fns } = context({ focusIndex: 1 });
      expect(press('Enter', ctx, { ctrl: true })).toBe(false);
      expect(fns.openTask).not.toHaveBeenCalled();
    });
  });
});
