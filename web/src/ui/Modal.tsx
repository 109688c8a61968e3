import { useEffect, useId, useLayoutEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { createDialogEntry, isTopDialog, pushDialog, removeDialog } from './dialogStack';

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  size?: 'sm' | 'lg';
}

export function Modal({ open, onClose, title, children, actions, size = 'lg' }: ModalProps) {
  const titleId = useId();
  // Handlers installed once per opening call whatever onClose is current.
  const onCloseRef = useRef(onClose);
  useLayoutEffect(() => {
    onCloseRef.current = onClose;
  });

  useEffect(() => {
    if (!open) return;
    const entry = createDialogEntry();
    pushDialog(entry);
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape' && isTopDialog(entry)) onCloseRef.current();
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
      <div className={`modal__panel modal__panel--${size}`} role="dialog" aria-modal="true" aria-labelledby={titleId}>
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
