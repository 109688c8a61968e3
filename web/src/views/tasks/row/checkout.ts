// Checks out a task's branches in the local clones and reports the outcome.
import { useState } from 'react';
import { api, errorMessage } from '../../../api/client';
import { ConfigStore, useConfigStore } from '../../../stores';
import { showError, showInfo, showSuccess } from '../../../ui';

export async function runCheckout(taskId: number): Promise<void> {
  let results;
  try {
    results = await api().checkoutTask(taskId);
  } catch (err) {
    showError('Checkout failed', errorMessage(err));
    return;
  }
  const failed = results.filter((r) => r.status === 'error');
  const done = results.filter((r) => r.status === 'checked_out' || r.status === 'already').length;
  if (failed.length > 0) {
    showError(`Checked out ${done}/${results.length}`, failed.map((r) => `${r.repo}: ${r.detail}`).join('\n'));
  } else if (results.length === 0) {
    showInfo('Nothing to check out', 'This task has no recorded branches.');
  } else {
    showSuccess(
      `Checked out ${done} ${done === 1 ? 'branch' : 'branches'}`,
      results.map((r) => `${r.repo} → ${r.branch}`).join('\n'),
    );
  }
  // The daemon records the checked-out task; the mark follows the config.
  await ConfigStore.getState().fetchConfig();
}

// The checkout a button runs, with its busy flag.
export function useCheckout(taskId: number): [busy: boolean, checkout: () => Promise<void>] {
  const [busy, setBusy] = useState(false);
  const checkout = async () => {
    setBusy(true);
    try {
      await runCheckout(taskId);
    } finally {
      setBusy(false);
    }
  };
  return [busy, checkout];
}

// Whether this task is the one checked out in the local clones, as the daemon's config says.
export function useCheckedOut(taskId: number): boolean {
  return useConfigStore((s) => {
    const id = s.config?.checked_out_task_id;
    return id !== undefined && id !== null && String(id) === String(taskId);
  });
}
