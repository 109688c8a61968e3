import { lazy, Suspense } from 'react';

// The renderer is large; it loads as its own chunk the first time markdown is shown.
const MarkdownRenderer = lazy(() => import('./MarkdownRenderer'));

export interface MarkdownBlockProps {
  text: string;
  /** 'comments': "/api/" images load from the daemon (attachments pasted into comments). */
  images?: 'comments';
  className?: string;
}

export function MarkdownBlock({ text, images, className }: MarkdownBlockProps) {
  const classes = className ? `prose-comment ${className}` : 'prose-comment';
  return (
    <Suspense fallback={<div className={`${classes} prose-comment--plain`}>{text}</div>}>
      <MarkdownRenderer text={text} images={images} className={classes} />
    </Suspense>
  );
}
