import type { ComponentPropsWithRef } from 'react';

// Status words share a handful of colourings.
const TONES: Record<string, string> = {
  running: 'active',
  starting: 'active',
  resuming: 'active',
  queued: 'queued',
  done: 'done',
  succeeded: 'done',
  pr_created: 'attention',
  resumable: 'attention',
  awaiting_human: 'attention',
  paused: 'paused',
  rate_limited: 'paused',
};

export interface BadgeProps extends ComponentPropsWithRef<'span'> {
  /** Normally a task or run status; anything unknown gets the default colours. */
  variant?: string;
}

export function Badge({ variant = 'default', className, onClick, ...rest }: BadgeProps) {
  const tone = Object.hasOwn(TONES, variant) ? TONES[variant] : 'default';
  const classes = `badge badge--${tone}${onClick ? ' badge--clickable' : ''}${className ? ` ${className}` : ''}`;
  return <span {...rest} onClick={onClick} className={classes} />;
}
