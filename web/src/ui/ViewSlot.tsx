// Views that load as chunks of their own. A chunk that cannot be fetched (the
// daemon serving it is down) must not take the page with it: the slot says so
// where the view would be and asks again once the daemon answers.
import {
  Component,
  Suspense,
  createElement,
  lazy,
  useEffect,
  useLayoutEffect,
  type ComponentProps,
  type ComponentType,
  type ReactNode,
} from 'react';
import { apiBase } from '../api/base';
import { holdKeys } from './dialogStack';
import { Modal } from './Modal';

const failedChunks = new Set<() => void>();

/** React.lazy that loads again after a failure once `retryFailedChunks` is called. */
export function lazyView<T extends ComponentType<any>>(load: () => Promise<{ default: T }>): T {
  let view: ComponentType<ComponentProps<T>>;
  const fresh = () => {
    view = lazy(() =>
      load().catch((err: unknown) => {
        failedChunks.add(fresh);
        throw err;
      }),
    ) as unknown as ComponentType<ComponentProps<T>>;
  };
  fresh();
  const View = (props: ComponentProps<T>) => createElement(view, props);
  return View as unknown as T;
}

function retryFailedChunks(): void {
  const retries = [...failedChunks];
  failedChunks.clear();
  for (const retry of retries) retry();
}

const healthPollMs = 1000;
let answering: Promise<void> | null = null;

// Resolves once the daemon answers its health check; one poll for every slot that waits.
function daemonAnswers(): Promise<void> {
  answering ??= (async () => {
    for (;;) {
      await new Promise((r) => setTimeout(r, healthPollMs));
      try {
        if ((await fetch(`${apiBase}/health`, { cache: 'no-store' })).ok) break;
      } catch {
        // still down
      }
    }
    answering = null;
  })();
  return answering;
}

export const viewFailedText = 'This view could not be loaded. It loads again once the daemon answers.';

function Retry({ onRetry }: { onRetry: () => void }) {
  useEffect(() => {
    let stopped = false;
    void daemonAnswers().then(() => {
      if (stopped) return;
      retryFailedChunks();
      onRetry();
    });
    return () => {
      stopped = true;
    };
  }, [onRetry]);
  return null;
}

export interface SlotDialog {
  open: boolean;
  title: ReactNode;
  onClose: () => void;
}

interface BoundaryProps {
  dialog?: SlotDialog;
  failed?: ReactNode;
  children: ReactNode;
}

class ViewBoundary extends Component<BoundaryProps, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  private retry = () => this.setState({ failed: false });

  render() {
    if (!this.state.failed) return this.props.children;
    const { dialog, failed } = this.props;
    const note = failed ?? (
      <p className="view-failed" role="alert">
        {viewFailedText}
      </p>
    );
    return (
      <>
        <Retry onRetry={this.retry} />
        {dialog ? (
          <Modal open={dialog.open} onClose={dialog.onClose} title={dialog.title} size="sm">
            {note}
          </Modal>
        ) : (
          note
        )}
      </>
    );
  }
}

// Keys typed while a dialog's code loads are held for it (dialogStack).
function HoldKeys() {
  useLayoutEffect(() => holdKeys(), []);
  return null;
}

export interface ViewSlotProps {
  /** A dialog: keys typed while it loads are its own, and a failure shows as a dialog. */
  dialog?: SlotDialog;
  fallback?: ReactNode;
  /** Shown in place of the failure note while the view's code cannot be had. */
  failed?: ReactNode;
  children: ReactNode;
}

export function ViewSlot({ dialog, fallback = null, failed, children }: ViewSlotProps) {
  return (
    <ViewBoundary dialog={dialog} failed={failed}>
      <Suspense fallback={dialog?.open ? <HoldKeys /> : fallback}>{children}</Suspense>
    </ViewBoundary>
  );
}

