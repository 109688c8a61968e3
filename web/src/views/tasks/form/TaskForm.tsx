import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ChangeEvent,
  type ClipboardEvent,
  type DragEvent,
} from 'react';
import { api, errorMessage } from '../../../api/client';
import type { ModelInfo, Task, TaskFields } from '../../../api/types';
import { taskLabel } from '../../../lib/labels';
import { TaskStore } from '../../../stores';
import { Button, Input, Modal, Select, Textarea, showError, type SelectOption } from '../../../ui';
import { readDraft, removeDraft, writeDraft, type TaskDraft } from './draft';

export interface TaskFormProps {
  open: boolean;
  onClose: () => void;
  task: Task | null;
}

interface ChosenImage {
  key: number;
  file: File;
  preview: string;
}

const DEFAULT_MODEL: SelectOption = { value: '', label: 'Default (from config)' };

const isImage = (file: File) => file.type.startsWith('image/');

function releaseAll(images: readonly ChosenImage[]): void {
  for (const img of images) URL.revokeObjectURL(img.preview);
}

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
  const label = task ? taskLabel([task], task.id) : '';
  const [fields, setFields] = useState<TaskDraft>({ title: '', prompt: '', model: '', backlog: false });
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [saving, setSaving] = useState(false);
  const [images, setImages] = useState<ChosenImage[]>([]);
  const [dragOver, setDragOver] = useState(false);
  const imagesRef = useRef<ChosenImage[]>([]);
  const nextKey = useRef(0);
  const chooser = useRef<HTMLInputElement>(null);

  const putImages = (next: ChosenImage[]) => {
    imagesRef.current = next;
    setImages(next);
  };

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
  const taskRef = useRef(task);
  taskRef.current = task;
  useLayoutEffect(() => {
    if (opening === null) return;
    const t = taskRef.current;
    setFields(t ? { title: t.title, prompt: t.prompt ?? '', model: t.model ?? '', backlog: false } : readDraft());
    releaseAll(imagesRef.current);
    putImages([]);
    setDragOver(false);
  }, [opening]);

  useEffect(() => () => releaseAll(imagesRef.current), []);

  const change = (patch: Partial<TaskDraft>) => {
    const next = { ...fields, ...patch };
    setFields(next);
    if (isNew) writeDraft(next);
  };

  const addImages = (files: Iterable<File> | ArrayLike<File>) => {
    const added = Array.from(files)
      .filter(isImage)
      .map((file) => ({ key: nextKey.current++, file, preview: URL.createObjectURL(file) }));
    if (added.length > 0) putImages([...imagesRef.current, ...added]);
  };

  const removeImage = (key: number) => {
    const img = imagesRef.current.find((i) => i.key === key);
    if (!img) return;
    URL.revokeObjectURL(img.preview);
    putImages(imagesRef.current.filter((i) => i.key !== key));
  };

  const onPromptPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files: File[] = [];
    for (const item of Array.from(e.clipboardData?.items ?? [])) {
      if (!item.type.startsWith('image/')) continue;
      const file = item.getAsFile();
      if (file) files.push(file);
    }
    if (files.length === 0) return;
    e.preventDefault();
    addImages(files);
  };

  const carriesFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
  const onDragOver = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    setDragOver(true);
  };
  const onDrop = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    setDragOver(false);
    addImages(e.dataTransfer.files);
  };

  const onChoose = (e: ChangeEvent<HTMLInputElement>) => {
    addImages(e.target.files ?? []);
    // The same file can be chosen again after removing it.
    e.target.value = '';
  };

  const blank = fields.title.trim() === '';

  const submit = async () => {
    if (blank || saving) return;
    setSaving(true);
    try {
      const chosen = imagesRef.current;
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
          const keep = new Set(failed.map((f) => f.image.key));
          releaseAll(chosen.filter((i) => !keep.has(i.key)));
          putImages(imagesRef.current.filter((i) => keep.has(i.key)));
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

  const count = images.length;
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
          autoFocus
        />
        <Textarea
          label="Prompt"
          rows={6}
          placeholder="Instructions for the agent — name the repo(s) to work in... (paste images here)"
          value={fields.prompt}
          onChange={(e) => change({ prompt: e.target.value })}
          onPaste={onPromptPaste}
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
        <div className="field">
          <span className="field__label">Attachments</span>
          <div
            className={`task-form__drop${dragOver ? ' task-form__drop--over' : ''}`}
            data-testid="task-form-drop"
            onDragOver={onDragOver}
            onDragLeave={(e) => {
              // Moving onto a preview or the button is still inside.
              if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setDragOver(false);
            }}
            onDrop={onDrop}
          >
            {count > 0 && (
              <ul className="task-form__grid">
                {images.map((img) => (
                  <li key={img.key} className="task-form__image">
                    <img className="task-form__preview" src={img.preview} alt="" />
                    <span className="task-form__image-name" title={img.file.name}>
                      {img.file.name}
                    </span>
                    <button
                      type="button"
                      className="task-form__image-remove"
                      aria-label={`Remove ${img.file.name}`}
                      onClick={() => removeImage(img.key)}
                    >
                      ×
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <p className="task-form__count">
              {count === 0
                ? 'Drop images here, paste into the prompt, or click upload'
                : `${count} file${count === 1 ? '' : 's'} selected`}
            </p>
            <Button type="button" variant="secondary" size="sm" onClick={() => chooser.current?.click()}>
              Upload image
            </Button>
            <input
              ref={chooser}
              className="task-form__chooser"
              type="file"
              accept="image/*"
              multiple
              hidden
              data-testid="task-form-chooser"
              onChange={onChoose}
            />
          </div>
        </div>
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
