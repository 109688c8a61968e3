import { useState } from 'react';
import { highlightMatch } from '../../lib/highlight';

export interface CollapsibleTextProps {
  text: string;
  limit: number;
  search?: string;
  className?: string;
}

/** Text cut at `limit` characters with an "expand" button, whole with "collapse". */
export function CollapsibleText({ text, limit, search, className }: CollapsibleTextProps) {
  const [expanded, setExpanded] = useState(false);
  const long = text.length > limit;
  const shown = long && !expanded ? `${text.slice(0, limit)}...` : text;
  return (
    <span className={`collapsible-text${className ? ` ${className}` : ''}`}>
      {highlightMatch(shown, search)}
      {long && (
        <button type="button" className="collapsible-text__toggle" onClick={() => setExpanded(!expanded)}>
          {expanded ? 'collapse' : 'expand'}
        </button>
      )}
    </span>
  );
}
