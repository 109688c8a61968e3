// The page of one task: review, requests, the header, prompt, stats, pull
// requests, runs, comments and attachments.
import { useState } from 'react';
import type { Task } from '../../../api/types';
import { isActiveRunStatus } from '../../../lib/labels';
import { taskPullRequests } from '../../../lib/prs';
import { useRequestStore, useRunStore, useTaskStore } from '../../../stores';
import { RunLogDialog, RunsTable } from '../../runs';
import { AttachmentsPanel, CommentThread } from '../comments';
import { RequestPanel } from '../requests';
import { useCheckout } from '../row';
import { PrStrip } from './prLinks';
import { PrActions, PullRequestRows, usePrRefresh } from './PullRequests';
import { ReviewBanner } from './ReviewBanner';
import { Section } from './Section';
import { TaskHeader } from './TaskHeader';
import { TaskStats } from './TaskStats';
import { TaskTexts } from './TaskTexts';
import { useTaskRunLog } from './useTaskRunLog';

export interface TaskDetailProps {
  task: Task;
  onBack: () => void;
  onEdit: (taskId: number) => void;
}

// Keyed by the task: another task's page starts with no typed comment, busy
// flag, open dialog or log of its own.
export function TaskDetail(props: TaskDetailProps) {
  return <TaskPage key={props.task.id} {...props} />;
}

function TaskPage({ task: given, onBack, onEdit }: TaskDetailProps) {
  // The store's record carries status changes and events the moment they land.
  const selected = useTaskStore((s) => s.selectedTask);
  const task = selected && selected.id === given.id ? selected : given;
  const runs = useRunStore((s) => s.runs);
  const revision = useRequestStore((s) => s.revision);
  const [answered, setAnswered] = useState(0);

  const running = task.status === 'running';
  const review = task.status === 'pr_created';
  const prs = taskPullRequests(task);
  // The store may still hold another view's runs until this page's table loads.
  const activeRun = running ? runs.find((r) => r.task_id === task.id && isActiveRunStatus(r.status)) : undefined;
  const log = useTaskRunLog(task.id, activeRun);

  const [refreshing, refresh] = usePrRefresh(task.id);
  const [checkingOut, checkout] = useCheckout(task.id);
  const prActions = (tooltips: boolean) => (
    <PrActions
      refreshing={refreshing}
      checkingOut={checkingOut}
      onRefresh={() => void refresh()}
      onCheckout={() => void checkout()}
      tooltips={tooltips}
    />
  );

  return (
    <div className="taskdetail" data-task-id={task.id} tabIndex={-1}>
      {review && <ReviewBanner task={task} prs={prs} />}

      <RequestPanel
        taskId={task.id}
        waiting={task.status === 'awaiting_human'}
        onAnswered={() => setAnswered((n) => n + 1)}
      />

      <TaskHeader
        task={task}
        prs={prs}
        activeRun={activeRun}
        onBack={onBack}
        onEdit={onEdit}
        onOpenLog={() => void log.openActive()}
      />

      {!review && prs.length > 0 && <PrStrip prs={prs} fallback="Open PR" />}

      <TaskTexts task={task} />

      <TaskStats taskId={task.id} />

      {prs.length > 0 && (
        <Section heading="PULL REQUESTS" aside={prActions(true)}>
          <PullRequestRows prs={prs} />
        </Section>
      )}

      <Section heading="RUNS">
        <RunsTable taskId={task.id} />
      </Section>

      <Section heading="COMMENTS">
        <CommentThread taskId={task.id} running={running} refreshKey={`${revision}:${answered}`} />
      </Section>

      {prs.length > 0 && (
        <div className="taskdetail__closing">
          <PrStrip prs={prs} fallback="Review PR" />
          {prActions(false)}
        </div>
      )}

      <Section heading="ATTACHMENTS">
        <AttachmentsPanel taskId={task.id} />
      </Section>

      <RunLogDialog run={log.run} onClose={log.close} />
    </div>
  );
}
