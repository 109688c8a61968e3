import { useId, type ComponentPropsWithRef, type ReactNode } from 'react';

interface FieldProps {
  label?: ReactNode;
  error?: ReactNode;
}

function Field({ id, label, error, children }: FieldProps & { id: string; children: ReactNode }) {
  return (
    <div className="field">
      {label !== undefined && label !== null && label !== '' && (
        <label className="field__label" htmlFor={id}>
          {label}
        </label>
      )}
      {children}
      {error !== undefined && error !== null && error !== '' && <span className="field__error">{error}</span>}
    </div>
  );
}

function controlClass(kind: string, className: string | undefined): string {
  return `field__control field__control--${kind}${className ? ` ${className}` : ''}`;
}

export type InputProps = ComponentPropsWithRef<'input'> & FieldProps;

export function Input({ label, error, id, className, ...rest }: InputProps) {
  const ownId = useId();
  const controlId = id ?? ownId;
  return (
    <Field id={controlId} label={label} error={error}>
      <input {...rest} id={controlId} className={controlClass('input', className)} />
    </Field>
  );
}
Input.displayName = 'Input';

export type TextareaProps = ComponentPropsWithRef<'textarea'> & FieldProps;

export function Textarea({ label, error, id, className, ...rest }: TextareaProps) {
  const ownId = useId();
  const controlId = id ?? ownId;
  return (
    <Field id={controlId} label={label} error={error}>
      <textarea {...rest} id={controlId} className={controlClass('textarea', className)} />
    </Field>
  );
}
Textarea.displayName = 'Textarea';

export interface SelectOption {
  value: string;
  label: string;
}

export type SelectProps = Omit<ComponentPropsWithRef<'select'>, 'children'> &
  FieldProps & { options: readonly SelectOption[] };

export function Select({ label, error, id, className, options, ...rest }: SelectProps) {
  const ownId = useId();
  const controlId = id ?? ownId;
  return (
    <Field id={controlId} label={label} error={error}>
      <select {...rest} id={controlId} className={controlClass('select', className)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </Field>
  );
}
Select.displayName = 'Select';
