import type { ComponentPropsWithRef } from 'react';

export interface SpinnerProps extends ComponentPropsWithRef<'span'> {
  size?: 'sm' | 'md' | 'lg';
}

export function Spinner({ size = 'md', className, ...rest }: SpinnerProps) {
  return <span {...rest} className={`spinner spinner--${size}${className ? ` ${className}` : ''}`} />;
}
