import { beforeAll, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { MarkdownBlock } from './MarkdownBlock';

// Hold the renderer's chunk back until the test lets it load.
const gate = vi.hoisted(() => {
  let open = () => {};
  const opened = new Promise<void>((resolve) => {
    open = resolve;
  });
  return { opened, open: () => open() };
});

vi.mock('./MarkdownRenderer', async (importOriginal) => {
  await gate.opened;
  return importOriginal();
});

describe('MarkdownBlock while its renderer loads', () => {
  // Warm the renderer's heavy dependencies so the gated import is quick once opened.
  beforeAll(async () => {
    await Promise.all([import('react-markdown'), import('remark-gfm')]);
  });

  it('shows the text as plain text in the same block, then the markdown', async () => {
    const { container } = render(<MarkdownBlock text={'**bold** <i>raw</i>'} className="extra" />);
    const fallback = container.firstElementChild!;
    expect(fallback.className).toBe('prose-comment extra prose-comment--plain');
    expect(fallback.textContent).toBe('**bold** <i>raw</i>');
    expect(fallback.querySelector('strong, i')).toBeNull();

    await act(async () => gate.open());
    expect((await screen.findByText('bold')).tagName).toBe('STRONG');
    expect(container.firstElementChild!.className).toBe('prose-comment extra');
    expect(container.querySelector('i')).toBeNull();
  });
});
