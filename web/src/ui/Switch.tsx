import type { ReactNode } from 'react';

export interface SwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label?: ReactNode;
  disabled?: boolean;
  id?: string;
  className?: string;
}

export function Switch({ checked, onChange, label, disabled = false, id, className }: SwitchProps) {
  const classes = `switch${disabled ? ' switch--disabled' : ''}${className ? ` ${className}` : ''}`;
  // The wrapping label names the switch and lets a click on the text toggle it.
  return (
    <label className={classes}>
      <button
        type="button"
        role="switch"
        id={id}
        aria-checked={checked}
        disabled={disabled}
        className="switch__track"
        onClick={() => {
          if (!disabled) onChange(!checked);
        }}
      >
        <span className="switch__knob" />
      </button>
      {label !== undefined && label !== null && label !== '' && <span className="switch__label">{label}</span>}
    </label>
  );
}
