import { theme } from '../../../lib/theme';
import { useCheckedOut } from './checkout';

// Beside the task that is checked out in the local clones; each place gives its class.
export function CheckedOutMark({ taskId, className }: { taskId: number; className: string }) {
  const checkedOut = useCheckedOut(taskId);
  if (!checkedOut) return null;
  return (
    <span className={className} style={{ color: theme.sage }}>
      ✓ Checked out
    </span>
  );
}
