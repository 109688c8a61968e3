import type { Task } from '../../../api/types';
import { changeStatusWithToast } from '../../../stores';
import { Button, useChoice } from '../../../ui';
import { statusControls } from './statusControls';

export interface StatusActionsProps {
  task: Task;
  size?: 'sm' | 'md';
  quickActions?: boolean;
}

export function StatusActions({ task, size = 'sm', quickActions = true }: StatusActionsProps) {
  const move = useChoice((target) => {
    if (target) void changeStatusWithToast(task.id, target);
  });
  if (task.status === 'running') return null;
  const { buttons, menu } = statusControls(task, quickActions);
  return (
    <span className="status-actions">
      {buttons.map((b) => (
        <Button
          key={b.label}
          type="button"
          size={size}
          variant={b.variant}
          onClick={() => void changeStatusWithToast(task.id, b.target)}
        >
          {b.label}
        </Button>
      ))}
      {menu.length > 0 && (
        // Controlled at "": the menu always shows "Move..." again.
        <select
          className={`field__control field__control--select status-actions__move status-actions__move--${size}`}
          aria-label="Move..."
          value=""
          {...move}
        >
          <option value="" disabled>
            Move...
          </option>
          {menu.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
      )}
    </span>
  );
}
