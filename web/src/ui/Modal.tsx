import { useEffect, useId, useLayoutEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { createDialogEntry, isTopDialog, pushDialog, removeDialog, takeHeldKeys } from './dialogStack';
import { giveFocusBack, spotOf, trapTab } from './focusReturn';

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  size?: 'sm' | 'lg';
}

function isTextEntry(el: Element | null): el is HTMLInputElement | HTMLTextAreaElement {
  return el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && el.type !== 'checkbox');
}

// Typed as the user would have: at the caret, with the input event the field's
// owner listens to.
function typeInto(el: HTMLInputElement | HTMLTextAreaElement, text: string): void {
  el.setRangeText(text, el.selectionStart ?? el.value.length, el.selectionEnd ?? el.value.length, 'end');
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

/** Marks the control a dialog focuses when it opens (else the panel takes focus). */
export const dialogFocus = { 'data-dialog-focus': '' } as const;

export function Modal({ open, onClose, title, children, actions, size = 'lg' }: ModalProps) {
  const titleId = useId();
  const panelRef = useRef<HTMLDivElement>(null);
  // Handlers installed once per opening call whatever onClose is current.
  const onCloseRef = useRef(onClose);
  useLayoutEffect(() => {
    onCloseRef.current = onClose;
  });

  // Before paint: the control that opened the dialog still has focus here, and
  // keys typed from now on reach the dialog.
  useLayoutEffect(() => {
    if (!open) return;
    const panel = panelRef.current;
    const opener = spotOf(document.activeElement);
    const keys = takeHeldKeys();
    panel?.querySelector<HTMLElement>('[data-dialog-focus]')?.focus();
    if (panel && !panel.contains(document.activeElement)) panel.focus();
    // After this commit, once the dialog's owner has filled its fields.
    const typed = setTimeout(() => {
      if (!keys) return;
      if (keys.escape) onCloseRef.current();
      else if (keys.text && isTextEntry(document.activeElement)) typeInto(document.activeElement, keys.text);
    }, 0);
    return () => {
      clearTimeout(typed);
      giveFocusBack(opener, panel);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const entry = createDialogEntry();
    pushDialog(entry);
    const onKey = (ev: KeyboardEvent) => {
      if (!isTopDialog(entry)) return;
      if (ev.key === 'Escape') onCloseRef.current();
      else if (panelRef.current) trapTab(ev, panelRef.current);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      removeDialog(entry);
    };
  }, [open]);

  if (!open) return null;

  const close = () => onCloseRef.current();
  const dialog = (
    <div className="modal">
      <div className="modal__backdrop" onClick={close} />
      <div
        ref={panelRef}
        className={`modal__panel modal__panel--${size}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        <div className="modal__header">
          <h2 id={titleId} className="modal__title">
            {title}
          </h2>
          <button type="button" className="modal__close" onClick={close}>
            ×
          </button>
        </div>
        <div className="modal__content">{children}</div>
        {actions !== undefined && actions !== null && <div className="modal__actions">{actions}</div>}
      </div>
    </div>
  );
  // Portalled so that no ancestor's transform or overflow clips the overlay.
  return typeof document === 'undefined' ? dialog : createPortal(dialog, document.body);
}
