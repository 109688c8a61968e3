import { describe, expect, it, vi } from 'vitest';
import { createRef } from 'react';
import { fireEvent, render, screen } from '@testing-library/react';
import { Badge, Button, Input, Select, Switch, Textarea } from './index';

describe('Button', () => {
  it('passes attributes and its ref to the native button', () => {
    const ref = createRef<HTMLButtonElement>();
    const onClick = vi.fn();
    render(
      <Button ref={ref} type="submit" data-keyboard-submit="" onClick={onClick} className="extra">
        Save
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Save' });
    expect(ref.current).toBe(button);
    expect(button.getAttribute('type')).toBe('submit');
    expect(button.hasAttribute('data-keyboard-submit')).toBe(true);
    expect(button.className).toBe('btn btn--primary btn--md extra');
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('takes its variant and size, and is named Button', () => {
    render(
      <Button variant="danger" size="sm" disabled>
        Delete
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Delete' }) as HTMLButtonElement;
    expect(button.className).toBe('btn btn--danger btn--sm');
    expect(button.disabled).toBe(true);
    expect(Button.displayName).toBe('Button');
  });
});

describe('fields', () => {
  it.each([
    ['Input', () => <Input label="Title" placeholder="What to do" error="Title is required" ref={createRef()} />],
    ['Textarea', () => <Textarea label="Title" placeholder="What to do" error="Title is required" />],
  ])('%s binds its label to the control and shows the error', (_name, make) => {
    render(make());
    const control = screen.getByLabelText('Title');
    expect(control.getAttribute('placeholder')).toBe('What to do');
    expect(screen.getByText('Title is required').className).toBe('field__error');
  });

  it('keeps a caller id and ref, and passes change handlers through', () => {
    const ref = createRef<HTMLInputElement>();
    const onChange = vi.fn();
    render(<Input id="config-model" label="model" ref={ref} value="" onChange={onChange} />);
    const input = screen.getByLabelText('model');
    expect(input.id).toBe('config-model');
    expect(ref.current).toBe(input);
    fireEvent.change(input, { target: { value: 'opus' } });
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it('gives two unlabelled-id fields distinct bindings', () => {
    render(
      <>
        <Input label="First" />
        <Input label="Second" />
      </>,
    );
    expect(screen.getByLabelText('First')).not.toBe(screen.getByLabelText('Second'));
  });

  it('Select shows one entry per option', () => {
    const ref = createRef<HTMLSelectElement>();
    render(
      <Select
        label="Size"
        ref={ref}
        defaultValue="medium"
        options={[
          { value: 'small', label: 'Small' },
          { value: 'medium', label: 'Medium' },
        ]}
      />,
    );
    const select = screen.getByLabelText('Size') as HTMLSelectElement;
    expect(ref.current).toBe(select);
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ['small', 'Small'],
      ['medium', 'Medium'],
    ]);
    expect(select.value).toBe('medium');
  });

  it('has the display names', () => {
    expect([Input.displayName, Textarea.displayName, Select.displayName]).toEqual(['Input', 'Textarea', 'Select']);
  });
});

describe('Badge', () => {
  it.each([
    ['running', 'badge--active'],
    ['resuming', 'badge--active'],
    ['queued', 'badge--queued'],
    ['succeeded', 'badge--done'],
    ['awaiting_human', 'badge--attention'],
    ['rate_limited', 'badge--paused'],
    ['failed', 'badge--default'],
    ['toString', 'badge--default'],
  ])('%s is coloured %s', (variant, tone) => {
    render(<Badge variant={variant}>{variant}</Badge>);
    expect(screen.getByText(variant).className).toBe(`badge ${tone}`);
  });

  it('shows a pointer only with a click handler', () => {
    const onClick = vi.fn();
    render(
      <Badge variant="running" onClick={onClick}>
        running
      </Badge>,
    );
    const badge = screen.getByText('running');
    expect(badge.className).toContain('badge--clickable');
    fireEvent.click(badge);
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});

describe('Switch', () => {
  it.each([true, false])('checked %s: a click asks for the opposite', (checked) => {
    const onChange = vi.fn();
    render(<Switch checked={checked} onChange={onChange} label="Raw log" />);
    const control = screen.getByRole('switch', { name: 'Raw log' });
    expect(control.getAttribute('aria-checked')).toBe(String(checked));
    fireEvent.click(control);
    expect(onChange.mock.calls).toEqual([[!checked]]);
    // The label text toggles it too (and a click on the track is not counted twice).
    fireEvent.click(screen.getByText('Raw log'));
    expect(onChange.mock.calls).toEqual([[!checked], [!checked]]);
  });

  it('does nothing while disabled', () => {
    const onChange = vi.fn();
    render(<Switch checked={false} onChange={onChange} label="Raw log" disabled />);
    fireEvent.click(screen.getByRole('switch'));
    fireEvent.click(screen.getByText('Raw log'));
    expect(onChange).not.toHaveBeenCalled();
  });
});
