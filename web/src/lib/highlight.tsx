import type { ReactNode } from 'react';

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** The label with every case-insensitive occurrence of the query (taken literally) marked. */
export function highlightMatch(label: string, query: string | null | undefined): ReactNode {
  if (!query) return label;
  // The capture group keeps the matches in the split: odd indices are matches.
  const parts = label.split(new RegExp(`(${escapeRegExp(query)})`, 'gi'));
  return (
    <>
      {parts.map((part, i) =>
        i % 2 === 1 ? (
          <mark key={i} className="highlight-mark">
            {part}
          </mark>
        ) : (
          part
        ),
      )}
    </>
  );
}
