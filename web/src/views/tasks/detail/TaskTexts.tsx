import type { Task } from '../../../api/types';
import { Section } from './Section';

// What the task says of itself: the agent's summary, the prompt as typed, where it works.
export function TaskTexts({ task }: { task: Task }) {
  return (
    <>
      {task.summary && (
        <Section heading="SUMMARY">
          <p className="taskdetail__summary">{task.summary}</p>
        </Section>
      )}
      {task.prompt && (
        <Section heading="PROMPT">
          <pre className="taskdetail__prompt">{task.prompt}</pre>
        </Section>
      )}
      <div className="taskdetail__info">
        {task.repo_path && (
          <span>
            Repo <span className="taskdetail__value">{task.repo_path}</span>
          </span>
        )}
        <span>
          Session <span className="taskdetail__value">{task.has_session ? 'yes' : 'no'}</span>
        </span>
      </div>
    </>
  );
}
