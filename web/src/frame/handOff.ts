import { api, errorMessage } from '../api/client';
import { taskLabel } from '../lib/labels';
import { TaskStore } from '../stores/tasks';
import { ToastStore, showError, showInfo, showSuccess } from '../ui/toasts';

// A finished recording becomes a task in the background; the toasts tell how far it got.
export async function handOffRecording(blob: Blob): Promise<void> {
  let progress = showInfo('Transcribing voice recording...');
  try {
    const { text } = await api().transcribeAudio(blob);
    ToastStore.getState().dismiss(progress);
    progress = showInfo('Creating task from transcript...');
    const task = await api().createVoiceTask(text);
    ToastStore.getState().dismiss(progress);
    showSuccess(`Created ${taskLabel(task)}: ${task.title}`);
    void TaskStore.getState().fetchTasks();
  } catch (err) {
    ToastStore.getState().dismiss(progress);
    showError('Voice task failed', errorMessage(err));
  }
}
