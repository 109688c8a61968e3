import { SchedulerPanel } from './SchedulerPanel';
import { UsageColumn } from './UsageColumn';

// The USAGE tab; the frame's column around it carries the tour anchor and
// the two-pixel gaps.
export default function UsageView() {
  return (
    <>
      <UsageColumn />
      <SchedulerPanel />
    </>
  );
}
