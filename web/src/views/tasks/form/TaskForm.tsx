import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api, errorMessage } from '../../../api/client';
import type { ModelInfo, Task, TaskFields } from '../../../api/types';
import { taskLabel } from '../../../lib/labels';
import { TaskStore } from '../../../stores';
import { Button, Input, Modal, Select, Textarea, dialogFocus, showError, type SelectOption } from '../../../ui';
import { readDraft, removeDraft, writeDraft, type TaskDraft } from './draft';
import { FormImages, useFormImages, type ChosenImage } from './FormImages';

export interface TaskFormProps {
  open: boolean;
  onClose: () => void;
  task: Task | null;
}

const DEFAULT_MODEL: SelectOption = { value: '', label: 'Default (from config)' };

function payload(fields: TaskDraft, isNew: boolean): TaskFields {
  const out: TaskFields = { title: fields.title.trim(), prompt: fields.prompt };
  if (fields.model !== '') out.model = fields.model;
  // Left out otherwise, so the daemon queues the task.
  if (isNew && fields.backlog) out.status = 'backlog';
  return out;
}

interface UploadFailure {
  image: ChosenImage;
  err: unknown;
}

async function uploadAll(taskId: number, images: readonly ChosenImage[]): Promise<UploadFailure[]> {
  const results = await Promise.allSettled(images.map((img) => api().uploadAttachment(taskId, img.file)));
  const failed: UploadFailure[] = [];
  results.forEach((r, i) => {
    if (r.status === 'rejected') failed.push({ image: images[i], err: r.reason });
  });
  return failed;
}

function toastUploadFailures(failed: readonly UploadFailure[]): void {
  const names = failed.map((f) => f.image.file.name).join(', ');
  const messages = [...new Set(failed.map((f) => errorMessage(f.err)))].join('\n');
  showError(`Couldn't upload ${names}`, messages);
}

export function TaskForm({ open, onClose, task }: TaskFormProps) {
  const isNew = task === null;
  const label = task ? taskLabel(task) : '';
  const [fields, setFields] = useState<TaskDraft>({ title: '', prompt: '', model: '', backlog: false });
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [saving, setSaving] = useState(false);
  const images = useFormImages();
  const { clear: clearImages, endDrag } = images;

  // Once per form; without the list only the default is offered.
  const modelsAsked = useRef(false);
  useEffect(() => {
    if (modelsAsked.current) return;
    modelsAsked.current = true;
    api()
      .getModels()
      .then(
        (list) => setModels(list),
        () => {},
      );
  }, []);

  // Each opening starts from the task or the draft, without the images of the
  // last one. Before paint, so the old contents never flash.
  const opening = open ? (task ? `edit-${task.id}` : 'new') : null;
  // Updated before the opening's effect below reads it.
  const taskRef = useRef(task);
  useLayoutEffect(() => {
    taskRef.current = task;
  });
  useLayoutEffect(() => {
    if (opening === null) return;
    const t = taskRef.current;
    setFields(t ? { title: t.title, prompt: t.prompt ?? '', model: t.model ?? '', backlog: false } : readDraft());
    clearImages();
    endDrag();
  }, [opening, clearImages, endDrag]);

  const change = (patch: Partial<TaskDraft>) => {
    const next = { ...fields, ...patch };
    setFields(next);
    if (isNew) writeDraft(next);
  };

  const blank = fields.title.trim() === '';

  const submit = async () => {
    if (blank || saving) return;
    setSaving(true);
    try {
      const chosen = images.current();
      if (task) {
        try {
          await TaskStore.getState().updateTask(task.id, payload(fields, false));
        } catch (err) {
          showError(`Couldn't save ${label}`, errorMessage(err));
          return;
        }
        const failed = await uploadAll(task.id, chosen);
        if (failed.length > 0) {
          // Stay open with the failed images alone, so that Save again does
          // not upload the others twice.
          toastUploadFailures(failed);
          images.keepOnly(new Set(failed.map((f) => f.image.key)));
          return;
        }
      } else {
        let created: Task;
        try {
          created = await TaskStore.getState().createTask(payload(fields, true));
        } catch (err) {
          showError("Couldn't create task", errorMessage(err));
          return;
        }
        removeDraft();
        const failed = await uploadAll(created.id, chosen);
        // The task exists: staying open would invite a second Create and a
        // duplicate task.
        if (failed.length > 0) toastUploadFailures(failed);
      }
      onClose();
    } finally {
      setSaving(false);
    }
  };

  const modelOptions: SelectOption[] = [DEFAULT_MODEL, ...models.map((m) => ({ value: m.id, label: m.name }))];
  // A task's model the daemon no longer lists still shows as what Save sends.
  const chosen = fields.model;
  if (chosen !== '' && !models.some((m) => m.id === chosen)) modelOptions.push({ value: chosen, label: chosen });

  return (
    <Modal
      open={open}
      onClose={onClose}
      title={isNew ? 'Add Task' : `Edit ${label}`}
      actions={
        <>
          <Button type="button" variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button type="button" variant="primary" data-keyboard-submit="" disabled={saving || blank} onClick={() => void submit()}>
            {saving ? 'Saving...' : isNew ? 'Create' : 'Save'}
          </Button>
        </>
      }
    >
      <div className="task-form">
        <Input
          label="Title"
          placeholder="Task title"
          value={fields.title}
          onChange={(e) => change({ title: e.target.value })}
          {...dialogFocus}
        />
        <Textarea
          label="Prompt"
          rows={6}
          placeholder="Instructions for the agent — name the repo(s) to work in... (paste images here)"
          value={fields.prompt}
          onChange={(e) => change({ prompt: e.target.value })}
          onPaste={images.onPaste}
        />
        <p className="task-form__help">
          Effort defaults to level 3 — implement and verify. Add <code>LOE: 1</code> (investigate), <code>2</code> (write
          the code), or <code>4</code> (validate end to end) anywhere above to pin it.
        </p>
        <Select
          label="Model"
          options={modelOptions}
          value={fields.model}
          onChange={(e) => change({ model: e.target.value })}
        />
        <FormImages images={images} />
        {isNew && (
          <label className="task-form__backlog">
            <input type="checkbox" checked={fields.backlog} onChange={(e) => change({ backlog: e.target.checked })} />
            Add to backlog
          </label>
        )}
      </div>
    </Modal>
  );
}
