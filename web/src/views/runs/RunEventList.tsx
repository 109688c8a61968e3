import { useState } from 'react';
import type { RunLogEvent } from '../../api/types';
import { formatDuration } from '../../lib/format';
import { highlightMatch } from '../../lib/highlight';
import { Badge } from '../../ui';
import { CollapsibleText } from './CollapsibleText';
import { formatCost } from './runText';

export interface RunEventListProps {
  events: readonly RunLogEvent[];
  search: string;
}

/** The condensed event stream of a run; the search only highlights, it never hides a row. */
export function RunEventList({ events, search }: RunEventListProps) {
  if (events.length === 0) return <div className="run-events__empty">No events recorded</div>;
  return (
    <div className="run-events">
      {events.map((event, i) => (
        <EventRow key={i} event={event} search={search} />
      ))}
    </div>
  );
}

function EventRow({ event, search }: { event: RunLogEvent; search: string }) {
  switch (event.type) {
    case 'init':
      return null;
    case 'assistant_text':
      return (
        <div className="run-event">
          <span className="run-event__sign" title="Assistant">
            💬
          </span>
          <CollapsibleText text={event.text ?? ''} limit={500} search={search} />
        </div>
      );
    case 'tool_use':
      return <ToolUseRow event={event} search={search} />;
    case 'tool_result':
      return (
        <div className="run-event">
          <span className="run-event__sign run-event__sign--sage" title="Result">
            →
          </span>
          <CollapsibleText text={event.output ?? ''} limit={300} search={search} />
        </div>
      );
    case 'result':
      return <ResultRow event={event} search={search} />;
    case 'rate_limit':
      return (
        <div className="run-event run-event--amber">
          <span className="run-event__sign" title="Rate limit">
            ⚠
          </span>
          <span className="run-event__text">{highlightMatch(event.message ?? 'Rate limited', search)}</span>
        </div>
      );
    default:
      return (
        <div className="run-event run-event--dim">
          <span className="run-event__sign">?</span>
          <CollapsibleText text={event.raw ?? JSON.stringify(event)} limit={200} search={search} />
        </div>
      );
  }
}

function ToolUseRow({ event, search }: { event: RunLogEvent; search: string }) {
  const [open, setOpen] = useState(false);
  const hasInput = event.input_full !== undefined && event.input_full !== null;
  return (
    <div className="run-event run-event--tool">
      <div className="run-event__line">
        <span className="run-event__tool">{highlightMatch(event.tool_name || 'tool', search)}</span>
        {event.input_summary && (
          <span className="run-event__summary">{highlightMatch(event.input_summary, search)}</span>
        )}
      </div>
      {hasInput && (
        <div className="run-event__details">
          <button type="button" className="run-event__toggle" onClick={() => setOpen(!open)}>
            {open ? 'hide details' : 'show details'}
          </button>
          {open && (
            <pre className="run-event__input">{highlightMatch(JSON.stringify(event.input_full, null, 2), search)}</pre>
          )}
        </div>
      )}
    </div>
  );
}

function ResultRow({ event, search }: { event: RunLogEvent; search: string }) {
  const parts: string[] = [];
  if (typeof event.cost_usd === 'number') parts.push(formatCost(event.cost_usd));
  if (typeof event.num_turns === 'number') parts.push(`${event.num_turns} turns`);
  if (typeof event.duration === 'number') parts.push(formatDuration(event.duration));
  return (
    <div className="run-event run-event--result">
      {parts.map((part, i) => (
        <span key={i} className="run-event__part">
          {highlightMatch(part, search)}
        </span>
      ))}
      {event.is_error === true && <Badge variant="failed">error</Badge>}
    </div>
  );
}
