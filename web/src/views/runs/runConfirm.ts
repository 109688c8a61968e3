// The texts of the two questions asked before a run starts or is killed, wherever
// they are asked: the task list, the task page, the runs table, a run's log and
// the frame's "r" key.
export type RunConfirmation =
  | { action: 'run-now'; taskLabel: string }
  // A run the page has in hand, named by its number.
  | { action: 'cancel'; runId: number }
  // Whichever run of the task is active when the user confirms.
  | { action: 'cancel-active'; taskLabel: string };

export interface RunConfirmTexts {
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  destructive: boolean;
}

export function runConfirmTexts(ask: RunConfirmation): RunConfirmTexts {
  if (ask.action === 'run-now') {
    return {
      title: 'Run now',
      message: `Launch ${ask.taskLabel} immediately, ahead of the queue?`,
      confirmLabel: 'Run now',
      cancelLabel: 'Cancel',
      destructive: false,
    };
  }
  const run = ask.action === 'cancel' ? `run #${ask.runId}` : `the active run for ${ask.taskLabel}`;
  return {
    title: 'Cancel run',
    message: `Kill ${run} now? The agent stops mid-work; the task stays resumable if it recorded a session.`,
    confirmLabel: 'Cancel run',
    cancelLabel: 'Keep running',
    destructive: true,
  };
}
