import { beforeAll, describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/react';
import { MarkdownBlock } from './MarkdownBlock';

vi.mock('../api/base', () => ({ apiBase: 'http://127.0.0.1:9112' }));

describe('MarkdownBlock', () => {
  // Transforming the renderer's dependencies can outlast findBy's wait on a busy
  // machine; load the chunk once up front (the lazy import still resolves later).
  beforeAll(async () => {
    await import('./MarkdownRenderer');
  });

  it('renders GitHub-flavoured markdown inside the prose block', async () => {
    const { container } = render(
      <MarkdownBlock text={'# Plan\n\n- [x] done\n- [ ] open\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ `code`'} />,
    );
    expect(await screen.findByRole('heading', { name: 'Plan' })).toBeTruthy();
    const block = container.firstElementChild!;
    expect(block.className).toBe('prose-comment');
    expect(block.querySelectorAll('input[type="checkbox"]')).toHaveLength(2);
    expect(block.querySelector('table td')?.textContent).toBe('1');
    expect(block.querySelector('del')?.textContent).toBe('old');
    expect(block.querySelector('code')?.textContent).toBe('code');
  });

  it('keeps raw HTML as text', async () => {
    const { container } = render(
      <MarkdownBlock text={'<b>bold</b> and <img src="x" onerror="alert(1)"> and\n\n<script>alert(1)</script>'} />,
    );
    await screen.findByText(/and/);
    expect(container.querySelector('b, img, script')).toBeNull();
    expect(container.textContent).toContain('<b>bold</b>');
    expect(container.textContent).toContain('<script>alert(1)</script>');
  });

  it('opens links in a new window and drops javascript: addresses', async () => {
    render(
      <MarkdownBlock
        text={'[docs](https://example.com/docs) [bad](javascript:alert(1)) [local](/api/tasks) and https://auto.example/x'}
      />,
    );
    const docs = await screen.findByText('docs');
    const links = [docs, screen.getByText('bad'), screen.getByText('local'), screen.getByText('https://auto.example/x')];
    for (const link of links) {
      expect(link.tagName).toBe('A');
      expect(link.getAttribute('target')).toBe('_blank');
      expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    }
    expect(links.map((l) => l.getAttribute('href'))).toEqual([
      'https://example.com/docs',
      null,
      '/api/tasks',
      'https://auto.example/x',
    ]);
  });

  it('loads comment images under /api/ from the daemon', async () => {
    const { container } = render(
      <MarkdownBlock
        images="comments"
        text={'![](/api/tasks/7/attachments/3/data) ![shot](/api/x.png) ![](https://example.com/a.png)'}
      />,
    );
    await screen.findByAltText('shot');
    const images = [...container.querySelectorAll('img')];
    expect(images.map((i) => [i.getAttribute('src'), i.getAttribute('alt'), i.getAttribute('crossorigin')])).toEqual([
      ['http://127.0.0.1:9112/api/tasks/7/attachments/3/data', '', 'anonymous'],
      ['http://127.0.0.1:9112/api/x.png', 'shot', 'anonymous'],
      ['https://example.com/a.png', '', 'anonymous'],
    ]);
  });

  it('leaves image sources alone outside comments', async () => {
    const { container } = render(<MarkdownBlock text={'![pic](/api/x.png)'} />);
    await screen.findByAltText('pic');
    expect(container.querySelector('img')?.getAttribute('src')).toBe('/api/x.png');
  });
});
