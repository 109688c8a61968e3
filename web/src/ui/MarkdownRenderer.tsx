import Markdown, { type Components, type ExtraProps } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import type { ComponentPropsWithoutRef } from 'react';
import { apiBase } from '../api/base';

// No raw-HTML plugin: HTML in the text stays text. react-markdown's default
// URL filter stays too, so javascript: and other schemes lose their address.

const remarkPlugins = [remarkGfm];

interface HastNode {
  type: string;
  tagName?: string;
  value?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

function isElement(node: HastNode, tag: string): boolean {
  return node.type === 'element' && node.tagName === tag;
}

// The item's own words, without those of a list nested in it.
function itemText(node: HastNode): string {
  if (node.type === 'text') return node.value ?? '';
  if (isElement(node, 'ul') || isElement(node, 'ol')) return '';
  return (node.children ?? []).map(itemText).join('');
}

function taskBox(item: HastNode): HastNode | undefined {
  for (const child of item.children ?? []) {
    if (isElement(child, 'input')) return child;
    // A loose list holds the box in the item's first paragraph.
    if (isElement(child, 'p')) return (child.children ?? []).find((c) => isElement(c, 'input'));
  }
  return undefined;
}

// A task list's check boxes are named by their item, as a label would.
function labelTaskBoxes() {
  const visit = (node: HastNode) => {
    if (isElement(node, 'li')) {
      const box = taskBox(node);
      const text = itemText(node).replace(/\s+/g, ' ').trim();
      if (box && text) box.properties = { ...box.properties, ariaLabel: text };
    }
    node.children?.forEach(visit);
  };
  return (tree: HastNode) => visit(tree);
}

const rehypePlugins = [labelTaskBoxes];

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
      <Markdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={images === 'comments' ? commentComponents : plainComponents}>
        {text}
      </Markdown>
    </div>
  );
}
