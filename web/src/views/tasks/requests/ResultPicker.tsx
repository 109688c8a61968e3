export type DemoResult = 'pass' | 'fail' | 'blocked';

const RESULTS: { value: DemoResult; label: string }[] = [
  { value: 'pass', label: 'Pass' },
  { value: 'fail', label: 'Fail' },
  { value: 'blocked', label: 'Blocked' },
];

export interface ResultPickerProps {
  value: DemoResult | null;
  onChange: (value: DemoResult | null) => void;
  disabled?: boolean;
}

/** Pass / Fail / Blocked; clicking the chosen one clears the choice. */
export function ResultPicker({ value, onChange, disabled = false }: ResultPickerProps) {
  return (
    <span className="result-picker" role="group" aria-label="Result">
      {RESULTS.map((r) => {
        const chosen = value === r.value;
        return (
          <button
            key={r.value}
            type="button"
            className={`result-picker__option result-picker__option--${r.value}${chosen ? ' result-picker__option--chosen' : ''}`}
            aria-pressed={chosen}
            disabled={disabled}
            onClick={() => onChange(chosen ? null : r.value)}
          >
            {r.label}
          </button>
        );
      })}
    </span>
  );
}
