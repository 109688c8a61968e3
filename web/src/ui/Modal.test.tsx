import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { ConfirmDialog } from './ConfirmDialog';
import { Modal } from './Modal';
import { openDialogCount } from './dialogStack';

const escape = () => fireEvent.keyDown(document, { key: 'Escape' });

// A task form with a confirmation that opens over it, both closable from outside.
function FormWithConfirm({ onCloseForm }: { onCloseForm?: () => void }) {
  const [formOpen, setFormOpen] = useState(true);
  const [confirmOpen, setConfirmOpen] = useState(false);
  return (
    <>
      <button onClick={() => setFormOpen(false)}>outside close form</button>
      <Modal
        open={formOpen}
        title="New task"
        onClose={() => {
          onCloseForm?.();
          setFormOpen(false);
        }}
      >
        <button onClick={() => setConfirmOpen(true)}>discard</button>
      </Modal>
      <ConfirmDialog
        open={confirmOpen}
        title="Discard draft"
        message="Throw away the text?"
        destructive
        onConfirm={() => setConfirmOpen(false)}
        onCancel={() => setConfirmOpen(false)}
      />
    </>
  );
}

describe('Modal', () => {
  it('renders nothing while closed', () => {
    render(
      <Modal open={false} onClose={() => {}} title="Hidden">
        body
      </Modal>,
    );
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(openDialogCount()).toBe(0);
  });

  it('is a labelled modal dialog that closes from ×, the backdrop and Escape', () => {
    const onClose = vi.fn();
    render(
      <Modal open onClose={onClose} title="Run log" actions={<button>ok</button>}>
        <p>content</p>
      </Modal>,
    );
    const dialog = screen.getByRole('dialog', { name: 'Run log' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(screen.getByText('ok').parentElement?.className).toBe('modal__actions');

    fireEvent.click(screen.getByRole('button', { name: '×' }));
    fireEvent.click(document.querySelector('.modal__backdrop')!);
    fireEvent.click(screen.getByText('content'));
    escape();
    fireEvent.keyDown(document, { key: 'Enter' });
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it('calls the latest onClose it was given', () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(
      <Modal open onClose={first} title="T">
        x
      </Modal>,
    );
    rerender(
      <Modal open onClose={second} title="T">
        x
      </Modal>,
    );
    escape();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });

  it('stops the page scrolling while any dialog is open and restores the setting after', () => {
    document.body.style.overflow = 'scroll';
    const { rerender, unmount } = render(
      <>
        <Modal open onClose={() => {}} title="A" />
        <Modal open={false} onClose={() => {}} title="B" />
      </>,
    );
    expect(document.body.style.overflow).toBe('hidden');
    rerender(
      <>
        <Modal open onClose={() => {}} title="A" />
        <Modal open onClose={() => {}} title="B" />
      </>,
    );
    expect(openDialogCount()).toBe(2);
    // The first closes while the second stays: still no scrolling.
    rerender(
      <>
        <Modal open={false} onClose={() => {}} title="A" />
        <Modal open onClose={() => {}} title="B" />
      </>,
    );
    expect(document.body.style.overflow).toBe('hidden');
    unmount();
    expect(openDialogCount()).toBe(0);
    expect(document.body.style.overflow).toBe('scroll');
    document.body.style.overflow = '';
  });
});

describe('dialog stack', () => {
  it('lets Escape close only the confirmation over a form, then the form', () => {
    const onCloseForm = vi.fn();
    render(<FormWithConfirm onCloseForm={onCloseForm} />);
    fireEvent.click(screen.getByText('discard'));
    expect(screen.getAllByRole('dialog')).toHaveLength(2);
    expect(openDialogCount()).toBe(2);

    escape();
    expect(screen.queryByRole('dialog', { name: 'Discard draft' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'New task' })).toBeTruthy();
    expect(onCloseForm).not.toHaveBeenCalled();
    expect(openDialogCount()).toBe(1);

    escape();
    expect(onCloseForm).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(openDialogCount()).toBe(0);
  });

  it('keeps Escape working for the top dialog when a lower one closes first', () => {
    const onCloseForm = vi.fn();
    render(<FormWithConfirm onCloseForm={onCloseForm} />);
    fireEvent.click(screen.getByText('discard'));
    fireEvent.click(screen.getByText('outside close form'));
    expect(screen.queryByRole('dialog', { name: 'New task' })).toBeNull();
    expect(openDialogCount()).toBe(1);

    escape();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(openDialogCount()).toBe(0);
  });
});

describe('ConfirmDialog', () => {
  it.each([
    [false, 'btn--primary'],
    [true, 'btn--danger'],
  ])('destructive %s: cancel then a focused %s confirm', (destructive, confirmClass) => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(
      <ConfirmDialog
        open
        title="Run now"
        message="Launch QL7 immediately, ahead of the queue?"
        confirmLabel="Run now"
        destructive={destructive}
        onConfirm={onConfirm}
        onCancel={onCancel}
      />,
    );
    const dialog = screen.getByRole('dialog', { name: 'Run now' });
    expect(dialog.className).toContain('modal__panel--sm');
    const buttons = [...dialog.querySelectorAll('.modal__actions button')];
    expect(buttons.map((b) => b.textContent)).toEqual(['Cancel', 'Run now']);
    expect(buttons[0]!.className).toContain('btn--secondary');
    expect(buttons[1]!.className).toContain(confirmClass);
    expect(document.activeElement).toBe(buttons[1]);
    expect(screen.getByText('Launch QL7 immediately, ahead of the queue?').tagName).toBe('P');

    fireEvent.click(buttons[1]!);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    fireEvent.click(buttons[0]!);
    escape();
    fireEvent.click(screen.getByRole('button', { name: '×' }));
    expect(onCancel).toHaveBeenCalledTimes(3);
  });

  it('uses the default labels', () => {
    render(<ConfirmDialog open title="Sure?" message="m" onConfirm={() => {}} onCancel={() => {}} />);
    expect(screen.getByRole('button', { name: 'Confirm' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();
  });
});
