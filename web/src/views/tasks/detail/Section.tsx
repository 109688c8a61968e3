import type { ReactNode } from 'react';

export interface SectionProps {
  heading: string;
  /** Shown on the heading's line, after it. */
  aside?: ReactNode;
  children: ReactNode;
}

// One headed section of the task page.
export function Section({ heading, aside, children }: SectionProps) {
  const title = <h3 className="taskdetail__heading">{heading}</h3>;
  return (
    <section className="taskdetail__section">
      {aside === undefined ? (
        title
      ) : (
        <div className="taskdetail__heading-line">
          {title}
          {aside}
        </div>
      )}
      {children}
    </section>
  );
}
