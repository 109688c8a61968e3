import { useRef, type ChangeEvent, type KeyboardEvent } from 'react';

const MOVE_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);

// The keys a closed <select> takes as a step to another option (arrows and the
// like, and a letter for the first option it starts). Enter, Space and
// Alt+arrows open the list instead; keys pressed in the open list never reach
// the element.
function movesThroughOptions(e: KeyboardEvent): boolean {
  if (e.altKey || e.ctrlKey || e.metaKey) return false;
  if (e.key.length === 1) return e.key !== ' ';
  return MOVE_KEYS.has(e.key);
}

export interface ChoiceHandlers {
  onChange: (e: ChangeEvent<HTMLSelectElement>) => void;
  onKeyDown: (e: KeyboardEvent<HTMLSelectElement>) => void;
  onKeyPress: (e: KeyboardEvent<HTMLSelectElement>) => void;
  onKeyUp: () => void;
  onBlur: () => void;
}

/**
 * The handlers of a <select> whose change acts at once (a menu of commands, kept
 * at a controlled value): `choose` gets the value picked from the open list, by
 * the pointer or by Enter. Chromium and Firefox also change a closed select's
 * value on arrow and letter keys and fire its change at once; such a change
 * calls nothing, and React shows the controlled value again.
 */
export function useChoice(choose: (value: string) => void): ChoiceHandlers {
  const moving = useRef(false);
  // The change such a key causes comes within its own event; the flag ends
  // with the key's up, or after its task when the up goes elsewhere.
  const mark = (e: KeyboardEvent<HTMLSelectElement>) => {
    if (!movesThroughOptions(e)) return;
    moving.current = true;
    setTimeout(() => (moving.current = false), 0);
  };
  const clear = () => (moving.current = false);
  return {
    onChange: (e) => {
      if (!moving.current) choose(e.target.value);
    },
    onKeyDown: mark,
    onKeyPress: mark,
    onKeyUp: clear,
    onBlur: clear,
  };
}
