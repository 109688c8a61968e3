import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { copyToClipboard } from './clipboard';

const writeText = vi.fn<(text: string) => Promise<void>>();
const execCommand = vi.fn<(command: string) => boolean>();
let selectedAtCopy: { value: string; readOnly: boolean; top: string; position: string } | null;

function installClipboard(present: boolean) {
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: present ? { writeText } : undefined,
  });
}

beforeEach(() => {
  writeText.mockReset().mockResolvedValue(undefined);
  selectedAtCopy = null;
  execCommand.mockReset().mockImplementation(() => {
    const area = document.activeElement instanceof HTMLTextAreaElement ? document.activeElement : document.querySelector('textarea');
    if (area) {
      selectedAtCopy = {
        value: area.value.slice(area.selectionStart, area.selectionEnd),
        readOnly: area.readOnly,
        top: area.style.top,
        position: area.style.position,
      };
    }
    return true;
  });
  Object.defineProperty(document, 'execCommand', { configurable: true, value: execCommand });
  installClipboard(true);
});

afterEach(() => {
  installClipboard(false);
});

describe('copyToClipboard', () => {
  it('copies nothing for an empty text', async () => {
    await expect(copyToClipboard('')).resolves.toBe(false);
    expect(writeText).not.toHaveBeenCalled();
    expect(execCommand).not.toHaveBeenCalled();
  });

  it('uses the asynchronous clipboard first', async () => {
    await expect(copyToClipboard('git checkout ql-7')).resolves.toBe(true);
    expect(writeText).toHaveBeenCalledWith('git checkout ql-7');
    expect(execCommand).not.toHaveBeenCalled();
  });

  it.each([
    ['the clipboard is missing', () => installClipboard(false)],
    ['the clipboard refuses', () => writeText.mockRejectedValue(new Error('denied'))],
  ])('falls back to the copy command when %s', async (_name, arrange) => {
    arrange();
    await expect(copyToClipboard('claude --resume abc')).resolves.toBe(true);
    expect(execCommand).toHaveBeenCalledWith('copy');
    expect(selectedAtCopy).toEqual({ value: 'claude --resume abc', readOnly: true, top: '-9999px', position: 'fixed' });
    expect(document.querySelector('textarea')).toBeNull();
  });

  it.each([
    ['the command reports failure', () => execCommand.mockReturnValue(false)],
    [
      'the command throws',
      () =>
        execCommand.mockImplementation(() => {
          throw new Error('not allowed');
        }),
    ],
  ])('yields false and cleans up when %s', async (_name, arrange) => {
    installClipboard(false);
    arrange();
    await expect(copyToClipboard('text')).resolves.toBe(false);
    expect(document.querySelector('textarea')).toBeNull();
  });
});
