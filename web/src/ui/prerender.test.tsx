// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { renderToString } from 'react-dom/server';
import { ConfirmDialog, MarkdownBlock, Modal, ToastStack } from './index';

// The build prerenders the empty frame without a DOM: the primitives it holds
// must render there without touching document or window.
describe('primitives in the prerender', () => {
  it('render the empty toast stack and closed dialogs without a DOM', () => {
    const html = renderToString(
      <>
        <ToastStack />
        <Modal open={false} onClose={() => {}} title="x" />
        <ConfirmDialog open={false} title="Run now" message="m" onConfirm={() => {}} onCancel={() => {}} />
        <MarkdownBlock text="**a**" />
      </>,
    );
    expect(html).toContain('<div class="toast-stack"></div>');
    expect(html).not.toContain('role="dialog"');
    expect(html).toContain('**a**');
  });
});
