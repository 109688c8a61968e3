import type { ComponentPropsWithRef } from 'react';

function join(base: string, className: string | undefined): string {
  return className ? `${base} ${className}` : base;
}

export function Card({ className, ...rest }: ComponentPropsWithRef<'div'>) {
  return <div {...rest} className={join('card', className)} />;
}

export function CardBody({ className, ...rest }: ComponentPropsWithRef<'div'>) {
  return <div {...rest} className={join('card__body', className)} />;
}
