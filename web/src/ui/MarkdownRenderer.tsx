import Markdown, { type Components, type ExtraProps } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import type { ComponentPropsWithoutRef } from 'react';
import { apiBase } from '../api/base';

// No raw-HTML plugin: HTML in the text stays text. react-markdown's default
// URL filter stays too, so javascript: and other schemes lose their address.

const remarkPlugins = [remarkGfm];

// Links open outside the app: a loopback link must not replace the page in the shell.
function Link({ node: _node, href, ...rest }: ComponentPropsWithoutRef<'a'> & ExtraProps) {
  return <a {...rest} href={href === '' ? undefined : href} target="_blank" rel="noopener noreferrer" />;
}

// Attachments pasted into comments point at the daemon's "/api/" paths, which
// the shell's copy of the page must load from the daemon's origin. No image in
// a comment is fetched with credentials.
function CommentImage({ node: _node, src, alt, ...rest }: ComponentPropsWithoutRef<'img'> & ExtraProps) {
  const address = typeof src === 'string' && src.startsWith('/api/') ? apiBase + src : src;
  return <img {...rest} src={address} alt={alt ?? ''} crossOrigin="anonymous" />;
}

const plainComponents: Components = { a: Link };
const commentComponents: Components = { a: Link, img: CommentImage };

export interface MarkdownRendererProps {
  text: string;
  images?: 'comments';
  className: string;
}

export default function MarkdownRenderer({ text, images, className }: MarkdownRendererProps) {
  return (
    <div className={className}>
      <Markdown remarkPlugins={remarkPlugins} components={images === 'comments' ? commentComponents : plainComponents}>
        {text}
      </Markdown>
    </div>
  );
}
