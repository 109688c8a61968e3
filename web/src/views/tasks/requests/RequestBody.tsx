import type { HumanRequest } from '../../../api/types';
import { isWebAddress } from '../../../lib/webAddress';
import { MarkdownBlock } from '../../../ui';
import { ApprovalButtons } from './ApprovalButtons';
import { ReplyBox } from './ReplyBox';
import { parseDemoBrief, type DemoBrief, type RevivalSteps } from './requestText';

export interface RequestBodyProps {
  request: HumanRequest;
  onAnswered?: () => void;
}

function revivalLines(r: RevivalSteps): string[] {
  const lines: string[] = [];
  if (r.cwd !== undefined) lines.push(`cd ${r.cwd}`);
  if (r.command !== undefined) lines.push(r.command);
  if (r.port !== undefined && r.port !== 0) lines.push(`# → http://localhost:${r.port}`);
  return lines;
}

function DemoBriefView({ brief }: { brief: DemoBrief }) {
  return (
    <div className="request-brief">
      {brief.steps.length > 0 && (
        <ol className="request-brief__steps">
          {brief.steps.map((step, i) => (
            <li key={i} className="request-brief__step">
              <span className="request-brief__number">{String(i + 1).padStart(2, '0')}</span>
              <MarkdownBlock className="request-brief__step-text" text={step} />
            </li>
          ))}
        </ol>
      )}
      {brief.url !== undefined && (
        <div className="request-brief__field">
          <span className="request-brief__label">URL </span>
          {isWebAddress(brief.url) ? (
            <a className="request-brief__link" href={brief.url} target="_blank" rel="noopener noreferrer">
              {brief.url} ↗
            </a>
          ) : (
            <span className="request-brief__address">{brief.url}</span>
          )}
        </div>
      )}
      {brief.expected !== undefined && (
        <div className="request-brief__field">
          <span className="request-brief__label">Expected </span>
          <MarkdownBlock className="request-brief__value" text={brief.expected} />
        </div>
      )}
      {brief.look_for !== undefined && (
        <div className="request-brief__field">
          <span className="request-brief__label">Look for </span>
          <MarkdownBlock className="request-brief__value" text={brief.look_for} />
        </div>
      )}
      {brief.revival_steps !== undefined && (
        <div className="request-brief__revival">
          <div className="request-brief__label">Bring it up</div>
          {/* Shown to copy by hand; nothing here is ever run. */}
          <pre className="request-brief__commands">{revivalLines(brief.revival_steps).join('\n')}</pre>
        </div>
      )}
    </div>
  );
}

/** A request's body (a demo's brief or markdown) and its answer controls. */
export function RequestBody({ request, onAnswered }: RequestBodyProps) {
  const brief = request.kind === 'demo' ? parseDemoBrief(request.body) : null;
  return (
    <div className="request-body">
      {brief ? (
        <DemoBriefView brief={brief} />
      ) : (
        request.body.trim() !== '' && <MarkdownBlock className="request-body__markdown" text={request.body} />
      )}
      {request.kind === 'capture_approval' ? (
        <ApprovalButtons requestId={request.id} onAnswered={onAnswered} />
      ) : (
        <ReplyBox request={request} onAnswered={onAnswered} />
      )}
    </div>
  );
}
