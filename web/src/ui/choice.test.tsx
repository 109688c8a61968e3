import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useChoice } from './choice';

function Menu({ choose }: { choose: (value: string) => void }) {
  return (
    <select aria-label="Move..." value="" {...useChoice(choose)}>
      <option value="" disabled>
        Move...
      </option>
      <option value="backlog">backlog</option>
      <option value="done">done</option>
    </select>
  );
}

// What reaches the element, in the order Chromium sends it: a change comes
// within the key event that caused it, and "task" is the end of the key's task.
type Step =
  | ['down' | 'press' | 'up', string, { altKey?: boolean }?]
  | ['change', string]
  | ['task']
  | ['blur'];

function run(steps: Step[]) {
  const menu = screen.getByRole('combobox') as HTMLSelectElement;
  for (const step of steps) {
    switch (step[0]) {
      case 'down':
        fireEvent.keyDown(menu, { key: step[1], ...step[2] });
        break;
      case 'press':
        fireEvent.keyPress(menu, { key: step[1], charCode: step[1].charCodeAt(0) });
        break;
      case 'up':
        fireEvent.keyUp(menu, { key: step[1] });
        break;
      case 'change':
        fireEvent.change(menu, { target: { value: step[1] } });
        expect(menu.value).toBe('');
        break;
      case 'task':
        act(() => vi.runAllTimers());
        break;
      case 'blur':
        fireEvent.blur(menu);
        break;
    }
  }
}

describe('useChoice', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each<[string, Step[], string[]]>([
    ['a pick without keys (the pointer)', [['change', 'done']], ['done']],
    ['ArrowDown on the closed menu', [['down', 'ArrowDown'], ['change', 'backlog'], ['up', 'ArrowDown']], []],
    ['End on the closed menu', [['down', 'End'], ['change', 'done'], ['up', 'End']], []],
    ['a letter on the closed menu', [['down', 'd'], ['press', 'd'], ['change', 'done'], ['up', 'd']], []],
    ['a letter whose press comes in a task of its own', [['down', 'd'], ['task'], ['press', 'd'], ['change', 'done']], []],
    [
      'Enter in the list opened with Alt+ArrowDown',
      [['down', 'Alt'], ['down', 'ArrowDown', { altKey: true }], ['task'], ['change', 'backlog']],
      ['backlog'],
    ],
    ['Enter on an option of a list drawn in the page', [['down', 'Enter'], ['change', 'done']], ['done']],
    [
      'a pick after moving on the closed menu',
      [['down', 'ArrowDown'], ['change', 'backlog'], ['up', 'ArrowDown'], ['change', 'done']],
      ['done'],
    ],
    ['a pick after a key whose up went to the open list', [['down', 'ArrowDown'], ['task'], ['change', 'done']], ['done']],
    ['a pick after leaving the menu during a key', [['down', 'ArrowUp'], ['blur'], ['change', 'backlog']], ['backlog']],
  ])('%s', (_name, steps, chosen) => {
    const choose = vi.fn<(value: string) => void>();
    render(<Menu choose={choose} />);
    run(steps);
    expect(choose.mock.calls.map(([v]) => v)).toEqual(chosen);
  });
});
