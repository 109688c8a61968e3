import { useCallback, useEffect, useRef, useState, type ChangeEvent } from 'react';
import { api, errorMessage } from '../../../api/client';
import type { Attachment } from '../../../api/types';
import { useResyncs } from '../../../stores/connection';
import { Button, showError } from '../../../ui';
import { refusedForSize } from '../images';

export interface AttachmentsPanelProps {
  taskId: number;
}

export function AttachmentsPanel({ taskId }: AttachmentsPanelProps) {
  const [shown, setShown] = useState<{ taskId: number; items: Attachment[] }>({ taskId, items: [] });
  const [uploading, setUploading] = useState(false);
  const chooser = useRef<HTMLInputElement>(null);
  const latestLoad = useRef(0);

  const load = useCallback(async () => {
    const ticket = ++latestLoad.current;
    try {
      const items = await api().listAttachments(taskId);
      if (ticket === latestLoad.current) setShown({ taskId, items });
    } catch {
      // Keep what is shown.
    }
  }, [taskId]);

  const resyncs = useResyncs();
  useEffect(() => {
    void load();
  }, [load, resyncs]);

  const remove = async (a: Attachment) => {
    try {
      await api().deleteAttachment(a.id);
    } catch (err) {
      showError(`Couldn't delete ${a.filename}`, errorMessage(err));
      return;
    }
    await load();
  };

  const upload = async (e: ChangeEvent<HTMLInputElement>) => {
    const input = e.currentTarget;
    const file = input.files?.[0];
    if (file === undefined) return;
    try {
      if (refusedForSize(file)) return;
      setUploading(true);
      await api().uploadAttachment(taskId, file);
      await load();
    } catch (err) {
      showError(`Couldn't upload ${file.name}`, errorMessage(err));
    } finally {
      setUploading(false);
      // Choosing the same file again must fire another change.
      input.value = '';
    }
  };

  const items = shown.taskId === taskId ? shown.items : [];
  return (
    <div className="attachments">
      {items.length === 0 ? (
        <div className="attachments__empty">No attachments</div>
      ) : (
        <ul className="attachments__grid">
          {items.map((a) => (
            <li key={a.id} className="attachments__tile">
              {a.content_type.startsWith('image/') ? (
                <img
                  className="attachments__image"
                  src={api().attachmentDataUrl(a.id)}
                  alt={a.filename}
                  crossOrigin="anonymous"
                />
              ) : (
                <span className="attachments__name">{a.filename}</span>
              )}
              <button
                type="button"
                className="attachments__delete"
                aria-label={`Delete ${a.filename}`}
                title="Delete"
                onClick={() => void remove(a)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="attachments__actions">
        <Button type="button" variant="secondary" size="sm" disabled={uploading} onClick={() => chooser.current?.click()}>
          {uploading ? 'Uploading...' : 'Upload'}
        </Button>
        <input
          ref={chooser}
          className="attachments__chooser"
          type="file"
          hidden
          aria-label="Attachment file"
          onChange={(e) => void upload(e)}
        />
      </div>
    </div>
  );
}
