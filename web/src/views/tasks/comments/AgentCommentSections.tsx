import { useMemo } from 'react';
import { MarkdownBlock } from '../../../ui';
import { agentSections } from './agentSections';

export interface AgentCommentSectionsProps {
  body: string;
}

export function AgentCommentSections({ body }: AgentCommentSectionsProps) {
  const sections = useMemo(() => agentSections(body), [body]);
  if (sections.length === 0) return <MarkdownBlock text={body} images="comments" />;
  return (
    <div className="agent-sections">
      {sections.map((s) => (
        <section key={s.key} className="agent-sections__section">
          <div className="agent-sections__label">{s.label}</div>
          <MarkdownBlock text={s.text} images="comments" />
        </section>
      ))}
    </div>
  );
}
