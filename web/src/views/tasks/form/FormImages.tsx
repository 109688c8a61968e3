// The form's images: held with their previews until the form is saved, then
// uploaded to the task.
import { useRef } from 'react';
import { Button } from '../../../ui';
import {
  refusedForSize,
  useImageIntake,
  type FileRule,
  type ImageIntake,
  type IntakeEntry,
  type IntakeRule,
} from '../images';

export interface ChosenImage extends IntakeEntry {
  file: File;
}

export type FormImageList = ImageIntake<ChosenImage>;

// Anything the browser calls an image; the daemon judges the content on upload.
const isImage: FileRule = (file) => file.type.startsWith('image/');

const FORM_RULE: IntakeRule<ChosenImage> = {
  accepts: isImage,
  admit: (file, key) => {
    if (!isImage(file) || refusedForSize(file)) return null;
    return { key, file, preview: URL.createObjectURL(file) };
  },
};

export function useFormImages(): FormImageList {
  return useImageIntake(FORM_RULE);
}

// The attachments field: previews, the drop target and the file chooser.
export function FormImages({ images }: { images: FormImageList }) {
  const chooser = useRef<HTMLInputElement>(null);
  const count = images.entries.length;
  return (
    <div className="field">
      <span className="field__label">Attachments</span>
      <div
        className={`task-form__drop${images.dragOver ? ' task-form__drop--over' : ''}`}
        data-testid="task-form-drop"
        onDragOver={images.onDragOver}
        onDragLeave={images.onDragLeave}
        onDrop={images.onDrop}
      >
        {count > 0 && (
          <ul className="task-form__grid">
            {images.entries.map((img) => (
              <li key={img.key} className="task-form__image">
                <img className="task-form__preview" src={img.preview} alt="" />
                <span className="task-form__image-name" title={img.file.name}>
                  {img.file.name}
                </span>
                <button
                  type="button"
                  className="task-form__image-remove"
                  aria-label={`Remove ${img.file.name}`}
                  onClick={() => images.remove(img.key)}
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
          onChange={images.onChoose}
        />
      </div>
    </div>
  );
}
