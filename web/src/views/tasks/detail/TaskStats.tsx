import { useTaskStore } from '../../../stores';
import { formatLineDelta, formatTaskCost, formatWallClock } from '../row';
import { Section } from './Section';

// The totals over the task's runs; none before its first run.
export function TaskStats({ taskId }: { taskId: number }) {
  const stats = useTaskStore((s) => s.stats[String(taskId)]);
  if (!stats || !(stats.runs > 0)) return null;
  return (
    <Section heading="STATS">
      <div className="taskdetail__stats">
        <span>
          Cost <span className="taskdetail__value">{formatTaskCost(stats.cost_usd)}</span>
        </span>
        <span>
          Lines <span className="taskdetail__value">{formatLineDelta(stats.lines_added, stats.lines_removed)}</span>
        </span>
        <span>
          Time <span className="taskdetail__value">{formatWallClock(stats.duration_sec)}</span>
        </span>
        <span>
          Runs <span className="taskdetail__value">{stats.runs}</span>
        </span>
        {stats.model && (
          <span>
            Model <span className="taskdetail__value">{stats.model}</span>
          </span>
        )}
      </div>
    </Section>
  );
}
