import { Spinner } from '../../../ui';
import type { ImageTray, TrayEntry } from './useImageTray';

export interface ImageChipsProps {
  tray: ImageTray;
  disabled?: boolean;
}

function Thumbnail({ entry }: { entry: TrayEntry }) {
  if (entry.state === 'uploading') return <Spinner size="sm" className="image-chip__thumb" />;
  if (entry.preview !== '') return <img className="image-chip__thumb" src={entry.preview} alt="" />;
  return <span className="image-chip__thumb image-chip__thumb--none">!</span>;
}

// The tray's entries as chips above the owner's text box.
export function ImageChips({ tray, disabled = false }: ImageChipsProps) {
  if (tray.entries.length === 0) return null;
  return (
    <ul className="image-chips">
      {tray.entries.map((entry) => {
        const failed = entry.state === 'error';
        return (
          <li
            key={entry.key}
            className={`image-chip${failed ? ' image-chip--error' : ''}`}
            title={failed ? `${entry.fileName}: ${entry.error}` : entry.fileName}
          >
            <Thumbnail entry={entry} />
            <span className="image-chip__text">{failed ? entry.error : entry.fileName}</span>
            <button
              type="button"
              className="image-chip__remove"
              aria-label={`Remove ${entry.fileName}`}
              disabled={disabled}
              onClick={() => tray.remove(entry.key)}
            >
              ×
            </button>
          </li>
        );
      })}
    </ul>
  );
}
