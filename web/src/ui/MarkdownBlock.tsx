import { ViewSlot, lazyView } from './ViewSlot';

// The renderer is large; it loads as its own chunk the first time markdown is shown.
const MarkdownRenderer = lazyView(() => import('./MarkdownRenderer'));

export interface MarkdownBlockProps {
  text: string;
  /** 'comments': "/api/" images load from the daemon (attachments pasted into comments). */
  images?: 'comments';
  className?: string;
}

export function MarkdownBlock({ text, images, className }: MarkdownBlockProps) {
  const classes = className ? `prose-comment ${className}` : 'prose-comment';
  // Shown while the renderer loads, and for as long as it cannot be had.
  const plain = <div className={`${classes} prose-comment--plain`}>{text}</div>;
  return (
    <ViewSlot fallback={plain} failed={plain}>
      <MarkdownRenderer text={text} images={images} className={classes} />
    </ViewSlot>
  );
}
