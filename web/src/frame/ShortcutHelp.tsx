import { useLayoutEffect, useRef } from 'react';
import { giveFocusBack, spotOf, trapTab } from '../ui/focusReturn';

// The key that submits a form with Enter: Command on a Mac, Control elsewhere.
export function submitKeyCap(platform: string): string {
  return /mac|iphone|ipad|ipod/i.test(platform) ? '⌘ Enter' : 'Ctrl+Enter';
}

function platform(): string {
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } };
  return nav.userAgentData?.platform || nav.platform || '';
}

const groups = (submitCap: string): readonly { title: string; rows: readonly [string, string][] }[] => [
  {
    title: 'NAVIGATION',
    rows: [
      ['j / ↓', 'Next task'],
      ['k / ↑', 'Previous task'],
      ['Enter', 'Open task'],
      ['Esc', 'Go back / close'],
      ['1-4', 'Switch tabs'],
    ],
  },
  {
    title: 'ACTIONS',
    rows: [
      ['n', 'New task'],
      [submitCap, 'Submit form'],
      ['r', 'Run now (in detail)'],
    ],
  },
  {
    title: 'FILTERS',
    rows: [
      ['a', 'Active'],
      ['c', 'Completed'],
      ['f', 'Failed'],
    ],
  },
  {
    title: 'STATUS (IN DETAIL)',
    rows: [
      ['q', 'Queue'],
      ['d', 'Done'],
      ['x', 'Dismiss'],
      ['b', 'Backlog'],
    ],
  },
];

// Its own overlay rather than a Modal: it must not count as an open dialog, or the ?
// and Escape keys that toggle it would be switched off while it shows.
export function ShortcutHelp({ open, onClose }: { open: boolean; onClose: () => void }) {
  const panelRef = useRef<HTMLDivElement>(null);
  // Like a dialog: it takes focus, keeps Tab inside, and gives focus back.
  useLayoutEffect(() => {
    if (!open) return;
    const panel = panelRef.current;
    const opener = spotOf(document.activeElement);
    panel?.focus();
    const onKey = (ev: KeyboardEvent) => {
      if (panel) trapTab(ev, panel);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      giveFocusBack(opener, panel);
    };
  }, [open]);
  if (!open) return null;
  return (
    <div className="shortcut-help" onClick={onClose}>
      <div
        ref={panelRef}
        className="shortcut-help__panel"
        role="dialog"
        aria-label="Keyboard Shortcuts"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="shortcut-help__head">
          <span className="shortcut-help__title">Keyboard Shortcuts</span>
          <button type="button" className="shortcut-help__close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="shortcut-help__groups">
          {groups(submitKeyCap(platform())).map((group) => (
            <div key={group.title} className="shortcut-help__group">
              <div className="shortcut-help__group-title">{group.title}</div>
              {group.rows.map(([cap, description]) => (
                <div key={cap} className="shortcut-help__row">
                  <kbd className="shortcut-help__key">{cap}</kbd>
                  <span className="shortcut-help__desc">{description}</span>
                </div>
              ))}
            </div>
          ))}
        </div>
        <div className="shortcut-help__foot">
          Press <kbd className="shortcut-help__key shortcut-help__key--inline">?</kbd> to toggle
        </div>
      </div>
    </div>
  );
}
