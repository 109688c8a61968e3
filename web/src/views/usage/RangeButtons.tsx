// The small range switches of the history and cost panels.
export function RangeButtons<T extends number>({
  ranges,
  value,
  onChange,
}: {
  ranges: readonly { label: string; value: T }[];
  value: T;
  onChange: (value: T) => void;
}) {
  return (
    <>
      {ranges.map((r) => (
        <ToggleButton key={r.value} label={r.label} on={r.value === value} onClick={() => onChange(r.value)} />
      ))}
    </>
  );
}

export function ToggleButton({ label, on, onClick }: { label: string; on: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={`usage-range${on ? ' usage-range--on' : ''}`}
      aria-pressed={on}
      onClick={onClick}
    >
      {label}
    </button>
  );
}
