import { useToastStore, type Toast, type ToastKind } from './toasts';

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
  return (
    <div className="toast-stack">
      {toasts.map((t) => (
        <ToastItem key={t.id} toast={t} onDismiss={dismiss} />
      ))}
    </div>
  );
}
