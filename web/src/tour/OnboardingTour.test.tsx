import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../App';
import { TaskStore } from '../stores';
import { flush, makeTask, rejects } from '../test/fakeApi';
import { ToastStore } from '../ui/toasts';
import { frameApi } from '../frame/testFixture';
import { TourStore } from './store';
import { TOUR_STEPS } from './steps';

beforeEach(() => {
  // shouldAdvanceTime: RTL's async wrapper waits on a real-looking setTimeout(0).
  vi.useFakeTimers({ shouldAdvanceTime: true });
  TourStore.setState(TourStore.getInitialState(), true);
});

afterEach(() => {
  vi.useRealTimers();
});

const currentTab = () => document.querySelector('.frame-tabs__tab--current')?.textContent;
const card = () => screen.queryByRole('dialog', { name: 'Onboarding tutorial' });
const counter = () => card()?.querySelector('.tour__count')?.textContent;

async function renderFrame(onboarding: unknown, extra: Parameters<typeof frameApi>[1] = {}) {
  const fake = frameApi({ tasks: [makeTask({ id: 1, title: 'first' })], config: { onboarding_completed: onboarding } }, extra);
  const user = userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) });
  render(<App />);
  await act(flush);
  return { fake, user };
}

async function openTour(extra: Parameters<typeof frameApi>[1] = {}) {
  const env = await renderFrame(false, extra);
  await screen.findByRole('dialog', { name: 'Onboarding tutorial' });
  return env;
}

describe('automatic start', () => {
  it.each([
    ['false', false, true],
    ['missing', undefined, true],
    ['the text "true"', 'true', true],
    ['true', true, false],
  ])('onboarding_completed %s', async (_name, value, opens) => {
    await renderFrame(value);
    if (opens) {
      await screen.findByRole('dialog', { name: 'Onboarding tutorial' });
      expect(counter()).toBe('Tutorial · 01 / 10');
      expect(currentTab()).toBe('TASKS');
    } else {
      expect(TourStore.getState()).toMatchObject({ open: false, autoStartChecked: true });
      expect(card()).toBeNull();
    }
  });
});

describe('keys while the tour is open', () => {
  it('n, digits and ? do nothing; no other handler sees a key; a field still types', async () => {
    const { user } = await openTour();
    const seen = vi.fn();
    document.addEventListener('keydown', seen);
    const field = document.createElement('input');
    document.body.append(field);
    field.focus();
    await user.keyboard('n2?');
    expect(field.value).toBe('n2?');
    expect(seen).not.toHaveBeenCalled();
    expect(currentTab()).toBe('TASKS');
    expect(screen.queryByText('Keyboard Shortcuts')).toBeNull();
    expect(counter()).toBe('Tutorial · 01 / 10');
    document.removeEventListener('keydown', seen);
    field.remove();
  });

  it('Escape skips: closed, back to the tab it opened on, onboarding_completed saved', async () => {
    const { fake, user } = await openTour();
    await user.keyboard('{ArrowRight}{ArrowRight}{ArrowRight}{ArrowRight}{ArrowRight}');
    expect(counter()).toBe('Tutorial · 06 / 10');
    expect(currentTab()).toBe('RUNS');
    await user.keyboard('{Escape}');
    expect(card()).toBeNull();
    expect(currentTab()).toBe('TASKS');
    expect(fake.saveConfig).toHaveBeenCalledWith({ onboarding_completed: true });
    // the page's keys are back
    await user.keyboard('3');
    expect(currentTab()).toBe('USAGE');
  });

  it('ArrowRight, Enter and Space go on, ArrowLeft back; on the last step Enter finishes', async () => {
    const { fake, user } = await openTour();
    await user.keyboard('{Enter}');
    expect(counter()).toBe('Tutorial · 02 / 10');
    await user.keyboard(' ');
    expect(counter()).toBe('Tutorial · 03 / 10');
    await user.keyboard('{ArrowLeft}{ArrowLeft}{ArrowLeft}');
    expect(counter()).toBe('Tutorial · 01 / 10');
    act(() => TourStore.getState().goTo(9));
    expect(counter()).toBe('Tutorial · 10 / 10');
    expect(fake.saveConfig).not.toHaveBeenCalled();
    await user.keyboard('{Enter}');
    expect(card()).toBeNull();
    expect(fake.saveConfig).toHaveBeenCalledWith({ onboarding_completed: true });
  });

  it('a failed save shows nothing', async () => {
    const { user } = await openTour({ saveConfig: rejects(new Error('daemon gone')) });
    await user.keyboard('{Escape}');
    await act(flush);
    expect(card()).toBeNull();
    expect(ToastStore.getState().toasts).toEqual([]);
  });
});

describe('the card', () => {
  it('shows the step, its dots and buttons, and goes where a dot says', async () => {
    const { user } = await openTour();
    const dialog = card()!;
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(within(dialog).getByText('Welcome to quorlane')).toBeTruthy();
    const dots = within(dialog).getAllByRole('button', { name: /^Go to step / });
    expect(dots.map((d) => d.getAttribute('aria-label'))).toEqual(
      TOUR_STEPS.map((s, i) => `Go to step ${i + 1}: ${s.title}`),
    );
    expect(dots.map((d) => d.getAttribute('aria-current'))).toEqual(['step', ...Array(9).fill(null)]);
    const buttons = () =>
      [...dialog.querySelectorAll('.tour__buttons button')].map((b) => b.textContent);
    expect(buttons()).toEqual(['Skip', 'Next']);

    await user.click(within(dialog).getByRole('button', { name: 'Go to step 3: Four tabs' }));
    expect(counter()).toBe('Tutorial · 03 / 10');
    expect([...dialog.querySelectorAll('.tour__fact')].map((f) => f.textContent)).toEqual([
      'Tasksthe queue you control',
      'Runsagent executions and their logs',
      'Usageburn history, forecast, scheduler state',
      'Configthresholds, accounts, this tutorial',
    ]);
    expect(buttons()).toEqual(['Skip', 'Back', 'Next']);
    await user.click(within(dialog).getByRole('button', { name: 'Go to step 10: You\'re set' }));
    expect(buttons()).toEqual(['Back', 'Done']);
    await user.click(within(dialog).getByRole('button', { name: 'Back' }));
    expect(counter()).toBe('Tutorial · 09 / 10');
    expect(currentTab()).toBe('CONFIG');
    await user.click(within(dialog).getByRole('button', { name: 'Next' }));
    await user.click(within(dialog).getByRole('button', { name: 'Done' }));
    expect(card()).toBeNull();
  });

  it.each([
    ['the × button', () => within(card()!).getByRole('button', { name: 'Close tutorial' })],
    ['Skip', () => within(card()!).getByRole('button', { name: 'Skip' })],
    ['a click outside the card', () => document.querySelector<HTMLElement>('.taskrow')!],
  ])('%s dismisses and saves', async (_name, target) => {
    const { fake, user } = await openTour();
    await user.click(within(card()!).getByText('Welcome to quorlane'));
    expect(card()).not.toBeNull();
    await user.click(target());
    expect(card()).toBeNull();
    expect(fake.saveConfig).toHaveBeenCalledWith({ onboarding_completed: true });
  });

  it('outlines the anchor of a step, and centres over a backdrop when the step has none', async () => {
    const { user } = await openTour();
    expect(document.querySelector('.tour__outline')).toBeNull();
    expect(document.querySelector('.tour__backdrop')).not.toBeNull();
    const bar = document.querySelector<HTMLElement>('[data-tour="burn-bar"]')!;
    vi.spyOn(bar, 'getBoundingClientRect').mockReturnValue(DOMRect.fromRect({ x: 40, y: 100, width: 300, height: 50 }));
    await user.keyboard('{ArrowRight}');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(50);
    });
    const outline = document.querySelector<HTMLElement>('.tour__outline')!;
    expect(outline).not.toBeNull();
    expect([outline.style.top, outline.style.left, outline.style.width, outline.style.height]).toEqual([
      '94px',
      '34px',
      '312px',
      '62px',
    ]);
    // jsdom's window is 1024 x 768 and lays nothing out: the card counts as 240 high, below
    expect([card()!.style.top, card()!.style.left]).toEqual(['170px', '40px']);
  });
});

describe('tabs of the steps', () => {
  it('a replay visits the steps\' tabs, steps 2 and 3 keep the current one, and it ends on its return tab', async () => {
    const { user } = await renderFrame(true);
    await user.keyboard('4');
    act(() => TourStore.getState().start('config'));
    await screen.findByRole('dialog', { name: 'Onboarding tutorial' });
    const tabs: (string | null | undefined)[] = [];
    for (let i = 0; i < 9; i++) {
      tabs.push(currentTab());
      await user.keyboard('{ArrowRight}');
    }
    tabs.push(currentTab());
    expect(tabs).toEqual(['TASKS', 'TASKS', 'TASKS', 'TASKS', 'TASKS', 'RUNS', 'TASKS', 'USAGE', 'CONFIG', 'TASKS']);

    await user.click(within(card()!).getByRole('button', { name: 'Go to step 6: Watch the agents' }));
    await user.click(within(card()!).getByRole('button', { name: 'Go to step 2: The burn bar' }));
    expect(currentTab()).toBe('RUNS');
    await user.click(within(card()!).getByRole('button', { name: 'Go to step 3: Four tabs' }));
    expect(currentTab()).toBe('RUNS');

    await user.keyboard('{Escape}');
    expect(currentTab()).toBe('CONFIG');
  });

  it('a step on "tasks" closes an open task page so the list\'s anchors exist', async () => {
    const { user } = await renderFrame(true);
    await user.keyboard('j{Enter}');
    expect(TaskStore.getState().selectedTask?.id).toBe(1);
    act(() => TourStore.getState().start());
    await screen.findByRole('dialog', { name: 'Onboarding tutorial' });
    expect(TaskStore.getState().selectedTask).toBeNull();
    expect(document.querySelector('[data-tour="task-list"]')).not.toBeNull();
  });
});
