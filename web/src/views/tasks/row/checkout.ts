// Checks out a task's branches in the local clones and reports the outcome.
import { api, errorMessage } from '../../../api/client';
import { ConfigStore } from '../../../stores';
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
