import { RunsTable } from './RunsTable';

// The RUNS tab: every task's runs. The frame places the tour anchor around it.
export default function RunsView() {
  return (
    <div className="runs-view">
      <RunsTable />
    </div>
  );
}
