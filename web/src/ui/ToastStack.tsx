import { useLayoutEffect, useRef, useSyncExternalStore } from 'react';
import { openDialogCount, subscribeDialogs } from './dialogStack';
import { useToastStore, type Toast, type ToastKind } from './toasts';

const actionsGap = 8;

// Over the open dialog's action buttons the toasts would take the click meant
// for Create or Save: while they would cover them, they stand just above.
function keepClearOfDialogActions(stack: HTMLElement): () => void {
  // The top dialog's, the last one in the page.
  const topActions = () => [...document.querySelectorAll('.modal__actions')].pop();
  const place = () => {
    stack.style.bottom = '';
    const actions = topActions();
    if (!actions) return;
    const a = actions.getBoundingClientRect();
    const t = stack.getBoundingClientRect();
    const covers = t.height > 0 && a.left < t.right && t.left < a.right && a.top < t.bottom && t.top < a.bottom;
    if (covers) stack.style.bottom = `${window.innerHeight - a.top + actionsGap}px`;
  };
  place();
  const panel = topActions()?.closest('.modal__panel');
  const resized = new ResizeObserver(place);
  if (panel) resized.observe(panel);
  window.addEventListener('resize', place);
  return () => {
    resized.disconnect();
    window.removeEventListener('resize', place);
    stack.style.bottom = '';
  };
}


const KIND_LABELS: Record<ToastKind, string> = { success: 'Done', error: 'Error', info: 'Note' };

function ToastItem({ toast, onDismiss }: { toast: Toast; onDismiss: (id: number) => void }) {
  return (
    <div className={`toast toast--${toast.kind}`} role={toast.kind === 'error' ? 'alert' : 'status'}>
      <div className="toast__head">
        <span className={`toast__kind toast__kind--${toast.kind}`}>{KIND_LABELS[toast.kind]}</span>
        {toast.count > 1 && <span className="toast__count">×{toast.count}</span>}
      </div>
      <div className="toast__title">{toast.title}</div>
      {toast.message !== undefined && <div className="toast__message">{toast.message}</div>}
      <button
        type="button"
        className="toast__dismiss"
        aria-label={`Dismiss notification: ${toast.title}`}
        onClick={() => onDismiss(toast.id)}
      >
        ×
      </button>
    </div>
  );
}

export function ToastStack() {
  const toasts = useToastStore((s) => s.toasts);
  const dismiss = useToastStore((s) => s.dismiss);
  const dialogs = useSyncExternalStore(subscribeDialogs, openDialogCount, () => 0);
  const stackRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (dialogs === 0 || toasts.length === 0 || !stackRef.current) return;
    return keepClearOfDialogActions(stackRef.current);
  }, [dialogs, toasts]);
  return (
    <div className="toast-stack" ref={stackRef}>
      {toasts.map((t) => (
        <ToastItem key={t.id} toast={t} onDismiss={dismiss} />
      ))}
    </div>
  );
}
