import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../../api/client';
import type { Attachment, Comment, HumanRequest } from '../../../api/types';
import { handleFrameKey, type KeyContext } from '../../../frame/keys';
import { deferred, fakeApi, flush, makeAttachment, makeComment, makeRequest, resolves, type FakeApi } from '../../../test/fakeApi';
import { Modal } from '../../../ui';
import { ToastStore } from '../../../ui/toasts';
import { ReplyBox } from './ReplyBox';
import { ResultPicker, type DemoResult } from './ResultPicker';

const QUESTION = makeRequest({ id: 11, task_id: 4, kind: 'question', title: 'Which branch?' });
const DEMO = makeRequest({ id: 12, task_id: 4, kind: 'demo', title: 'Try it', body: '{"steps":["open"]}' });

let api: FakeApi;
let onAnswered: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  onAnswered = vi.fn<() => void>();
  api = fakeApi({
    respondToRequest: resolves(makeComment({ id: 1, task_id: 4 })),
    listRequests: resolves([]),
    listTasks: resolves([]),
    getTaskStats: resolves({}),
  });
});

const show = (request: HumanRequest) => render(<ReplyBox request={request} onAnswered={onAnswered} />);
const textBox = () => screen.getByRole('textbox');
const toasts = () => ToastStore.getState().toasts.map((t) => [t.kind, t.title, t.message]);
const pressed = () => screen.getAllByRole('button', { pressed: true }).map((b) => b.textContent);

describe('ReplyBox', () => {
  it('shows the texts of a question and of a demo', () => {
    const { unmount } = show(QUESTION);
    expect(textBox().getAttribute('placeholder')).toBe('Type your reply… (markdown, paste a screenshot, ⌘↵ to send)');
    expect(screen.getByRole('button', { name: 'Reply' })).toHaveProperty('disabled', true);
    expect(screen.queryByRole('button', { name: 'Pass' })).toBeNull();
    expect(screen.queryByText('screen recording lands in a later milestone')).toBeNull();
    unmount();

    show(DEMO);
    expect(textBox().getAttribute('placeholder')).toBe(
      'What happened? Markdown, as long as you like. Paste a screenshot to attach it.',
    );
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Pass', 'Fail', 'Blocked', 'Submit']);
    expect(screen.getByText('screen recording lands in a later milestone')).toBeTruthy();
  });

  it('sends a demo answered with only "Fail" as an empty body with the result, then clears and refetches', async () => {
    const user = userEvent.setup();
    show(DEMO);
    const submit = screen.getByRole('button', { name: 'Submit' });
    expect(submit).toHaveProperty('disabled', true);
    await user.click(screen.getByRole('button', { name: 'Fail' }));
    expect(pressed()).toEqual(['Fail']);
    expect(submit).toHaveProperty('disabled', false);
    await user.click(submit);
    await act(flush);
    expect(api.respondToRequest.mock.calls).toEqual([[12, '', 'fail']]);
    expect(onAnswered).toHaveBeenCalledTimes(1);
    expect(api.listRequests).toHaveBeenCalledWith('pending');
    expect(api.listTasks).toHaveBeenCalled();
    expect(screen.queryAllByRole('button', { pressed: true })).toEqual([]);
    expect(submit).toHaveProperty('disabled', true);
  });

  it('sends blank-only text as nothing: the button stays disabled', async () => {
    const user = userEvent.setup();
    show(QUESTION);
    await user.type(textBox(), '   ');
    expect(screen.getByRole('button', { name: 'Reply' })).toHaveProperty('disabled', true);
    await user.type(textBox(), ' main ');
    await user.click(screen.getByRole('button', { name: 'Reply' }));
    await act(flush);
    // The text is trimmed on the way out; a question never sends a result.
    expect(api.respondToRequest.mock.calls).toEqual([[11, 'main']]);
    expect(textBox()).toHaveProperty('value', '');
  });

  it('shows "Sending…" while the reply is on its way and keeps everything when it fails', async () => {
    const answer = deferred<Comment>();
    api.respondToRequest.mockImplementation(() => answer.promise);
    const user = userEvent.setup();
    show(DEMO);
    await user.type(textBox(), 'It broke');
    await user.click(screen.getByRole('button', { name: 'Blocked' }));
    await user.click(screen.getByRole('button', { name: 'Submit' }));
    const sending = screen.getByRole('button', { name: 'Sending…' });
    expect(sending).toHaveProperty('disabled', true);
    await user.click(sending);
    expect(api.respondToRequest).toHaveBeenCalledTimes(1);

    answer.reject(new ApiError(409, '{"error":"request is not pending"}'));
    await act(flush);
    expect(toasts()).toEqual([['error', 'Reply failed', 'request is not pending']]);
    expect(textBox()).toHaveProperty('value', 'It broke');
    expect(pressed()).toEqual(['Blocked']);
    expect(screen.getByRole('button', { name: 'Submit' })).toHaveProperty('disabled', false);
    expect(onAnswered).not.toHaveBeenCalled();
    expect(api.listRequests).not.toHaveBeenCalled();
  });

  describe('with an image', () => {
    beforeEach(() => {
      URL.createObjectURL = vi.fn(() => 'blob:preview');
      URL.revokeObjectURL = vi.fn();
    });
    afterEach(() => {
      delete (URL as { createObjectURL?: unknown }).createObjectURL;
      delete (URL as { revokeObjectURL?: unknown }).revokeObjectURL;
    });

    it('shows "uploading…", then sends the uploaded image alone as a link and clears the tray', async () => {
      const upload = deferred<Attachment>();
      api.uploadAttachment.mockImplementation(() => upload.promise);
      const user = userEvent.setup();
      show(QUESTION);
      await user.click(textBox());
      await user.paste({ files: [new File([new Uint8Array(4)], 'shot.png', { type: 'image/png' })] } as never);
      expect(api.uploadAttachment.mock.calls.map((c) => c[0])).toEqual([4]);
      expect(screen.getByText('uploading…')).toBeTruthy();
      expect(screen.getByRole('button', { name: 'Reply' })).toHaveProperty('disabled', true);

      upload.resolve(makeAttachment({ id: 70, task_id: 4, filename: 'shot.png' }));
      await act(flush);
      expect(screen.queryByText('uploading…')).toBeNull();
      await user.click(screen.getByRole('button', { name: 'Reply' }));
      await act(flush);
      expect(api.respondToRequest.mock.calls).toEqual([[11, '![shot.png](/api/attachments/70/data)']]);
      expect(document.querySelector('.image-chip')).toBeNull();
      expect(api.deleteAttachment).not.toHaveBeenCalled();
    });
  });

  describe('Cmd/Ctrl+Enter', () => {
    let submitClicks: ReturnType<typeof vi.fn<() => void>>;
    let reachedWindow: ReturnType<typeof vi.fn<(key: string) => void>>;
    let removeListeners: () => void;

    // The frame's handler as the frame installs it (document, bubbling), with
    // an open dialog whose submit button Cmd+Enter would press.
    beforeEach(() => {
      submitClicks = vi.fn<() => void>();
      reachedWindow = vi.fn<(key: string) => void>();
      const onDocumentKey = (ev: KeyboardEvent) =>
        handleFrameKey(ev, {
          tourOpen: false,
          dialogOpen: true,
          activeElement: document.activeElement,
          submitTarget: () => document.querySelector<HTMLElement>('[data-keyboard-submit]'),
        } as KeyContext);
      const onWindowKey = (ev: KeyboardEvent) => reachedWindow(ev.key);
      document.addEventListener('keydown', onDocumentKey);
      window.addEventListener('keydown', onWindowKey);
      removeListeners = () => {
        document.removeEventListener('keydown', onDocumentKey);
        window.removeEventListener('keydown', onWindowKey);
      };
    });
    afterEach(() => removeListeners());

    function showInDialog(request: HumanRequest) {
      return render(
        <div>
          <textarea aria-label="elsewhere" />
          <ReplyBox request={request} onAnswered={onAnswered} />
          <button type="button" data-keyboard-submit onClick={() => submitClicks()}>
            Save
          </button>
        </div>,
      );
    }

    it('reaches the frame from any other text box (the harness sees the fault)', async () => {
      const user = userEvent.setup();
      showInDialog(QUESTION);
      await user.click(screen.getByRole('textbox', { name: 'elsewhere' }));
      await user.keyboard('{Meta>}{Enter}{/Meta}');
      expect(submitClicks).toHaveBeenCalledTimes(1);
      expect(reachedWindow).toHaveBeenCalledWith('Enter');
    });

    it.each([
      ['Meta', '{Meta>}{Enter}{/Meta}'],
      ['Control', '{Control>}{Enter}{/Control}'],
    ])('with %s sends the reply and stops there', async (_name, keys) => {
      const user = userEvent.setup();
      showInDialog(QUESTION);
      await user.type(screen.getByRole('textbox', { name: 'Reply' }), 'yes');
      await user.keyboard(keys);
      await act(flush);
      expect(api.respondToRequest.mock.calls).toEqual([[11, 'yes']]);
      expect(submitClicks).not.toHaveBeenCalled();
      expect(reachedWindow).not.toHaveBeenCalledWith('Enter');
      await waitFor(() => expect(onAnswered).toHaveBeenCalledTimes(1));
    });

    it('stops there inside a dialog too (portalled to the body)', async () => {
      const user = userEvent.setup();
      render(
        <Modal
          open
          onClose={() => {}}
          title="Task"
          actions={
            <button type="button" data-keyboard-submit onClick={() => submitClicks()}>
              Save
            </button>
          }
        >
          <ReplyBox request={QUESTION} onAnswered={onAnswered} />
        </Modal>,
      );
      await user.type(screen.getByRole('textbox', { name: 'Reply' }), 'ok');
      await user.keyboard('{Meta>}{Enter}{/Meta}');
      await act(flush);
      expect(api.respondToRequest.mock.calls).toEqual([[11, 'ok']]);
      expect(submitClicks).not.toHaveBeenCalled();
      expect(reachedWindow).not.toHaveBeenCalledWith('Enter');
    });

    it('is kept from the frame even when there is nothing to send', async () => {
      const user = userEvent.setup();
      showInDialog(QUESTION);
      await user.click(screen.getByRole('textbox', { name: 'Reply' }));
      await user.keyboard('{Control>}{Enter}{/Control}');
      expect(api.respondToRequest).not.toHaveBeenCalled();
      expect(submitClicks).not.toHaveBeenCalled();
      expect(reachedWindow).not.toHaveBeenCalledWith('Enter');
      // No line break either.
      expect(screen.getByRole('textbox', { name: 'Reply' })).toHaveProperty('value', '');
    });
  });
});

describe('ResultPicker', () => {
  it('chooses, switches and clears with a second click on the chosen one', async () => {
    const user = userEvent.setup();
    const changes: (DemoResult | null)[] = [];
    const { rerender } = render(<ResultPicker value={null} onChange={(v) => changes.push(v)} disabled={false} />);
    await user.click(screen.getByRole('button', { name: 'Pass' }));
    rerender(<ResultPicker value="pass" onChange={(v) => changes.push(v)} disabled={false} />);
    expect(pressed()).toEqual(['Pass']);
    await user.click(screen.getByRole('button', { name: 'Fail' }));
    await user.click(screen.getByRole('button', { name: 'Pass' }));
    expect(changes).toEqual(['pass', 'fail', null]);
    rerender(<ResultPicker value="pass" onChange={(v) => changes.push(v)} disabled />);
    await user.click(screen.getByRole('button', { name: 'Blocked' }));
    expect(changes).toHaveLength(3);
  });
});
