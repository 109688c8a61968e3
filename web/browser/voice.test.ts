// The voice dialog on the real page with Chromium's fake microphone: the
// one-time model download with its status polling, a recording handed to
// the daemon's transcription and task endpoints (answered here: there is no
// speech-to-text on this machine), and the error view.

import { describe, expect, test } from 'vitest';
import type { Page, Request, Route } from 'playwright-core';
import { shot } from './support/browser';
import { openFrame, soon } from './support/page';
import { browserSuite } from './support/suite';

const s = browserSuite({ browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] });

const path = (r: Request) => new URL(r.url()).pathname;

// Answers GET /api/voice/status with the next of the given states (the last
// one from then on) and notes when each reading was asked.
async function voiceStatus(page: Page, states: { state: string; message?: string }[]) {
  const asked: number[] = [];
  const queue = [...states];
  const control = {
    asked,
    // Replaces what the following readings answer.
    answer(next: { state: string; message?: string }[]) {
      queue.splice(0, queue.length, ...next);
    },
  };
  await page.route('**/api/voice/status', (route: Route) => {
    asked.push(Date.now());
    const body = queue.length > 1 ? queue.shift()! : queue[0];
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
  return control;
}

function voiceButton(page: Page) {
  return page.locator('.frame-header__voice');
}

describe('voice dialog', () => {
  test('download, install polling, recording and the hand-off that makes a task', async () => {
    const { page } = await s.open();
    const status = await voiceStatus(page, [{ state: 'unavailable', message: 'uv not found' }]);
    const installs: Request[] = [];
    await page.route('**/api/voice/install', (route) => {
      installs.push(route.request());
      return route.fulfill({ status: 202, contentType: 'application/json', body: '{"status":"installing"}' });
    });
    await openFrame(page, s.daemon);

    await expect(voiceButton(page).getAttribute('title')).resolves.toBe('Voice task');
    await voiceButton(page).click();
    const dialog = page.getByRole('dialog');
    await expect(dialog.getByRole('heading').textContent()).resolves.toBe('Voice Task');
    await dialog
      .getByText('Voice input requires the Whisper model (~150 MB download). This is a one-time setup.', { exact: true })
      .waitFor();
    await shot(page, 'voice-needs-install');

    // Two readings while installing, then ready; each about 2 s after the one before.
    status.answer([{ state: 'installing' }, { state: 'installing' }, { state: 'ready' }]);
    const readsBefore = status.asked.length;
    await dialog.getByRole('button', { name: 'Download Model' }).click();
    await dialog.getByText('Downloading Whisper model...', { exact: true }).waitFor();
    await dialog.getByText('This may take a minute on first install', { exact: true }).waitFor();
    expect(installs.map((r) => r.method())).toEqual(['POST']);
    await shot(page, 'voice-installing');
    await expect.poll(() => status.asked.length - readsBefore, soon).toBeGreaterThanOrEqual(2);
    await dialog.getByText('Downloading Whisper model...', { exact: true }).waitFor();
    const start = dialog.getByRole('button', { name: 'Start Recording' });
    await start.waitFor();
    const polls = status.asked.slice(readsBefore);
    expect(polls).toHaveLength(3);
    for (let i = 1; i < polls.length; i++) expect(polls[i] - polls[i - 1]).toBeGreaterThan(1500);
    await dialog
      .getByText('Describe your task by voice. Whisper will transcribe it and Claude will structure it into a task.', {
        exact: true,
      })
      .waitFor();
    // Ready stops the polling.
    const microphone = dialog.getByLabel('Microphone');
    await expect.poll(() => microphone.locator('option').count(), soon).toBeGreaterThan(0);
    await expect(microphone.locator('option').first().textContent()).resolves.not.toBe('');
    await shot(page, 'voice-ready');

    // Recording: the wave, a clock that ticks, the header button telling it.
    await start.click();
    const elapsed = dialog.locator('.voice-dialog__elapsed');
    await expect(elapsed.textContent()).resolves.toMatch(/^0:0[0-9]$/);
    await expect.poll(() => elapsed.textContent(), soon).toMatch(/^0:0[1-9]$/);
    await expect(dialog.locator('.voice-dialog__wave .voice-dialog__bar').count()).resolves.toBe(5);
    await dialog.getByText('Listening...', { exact: true }).waitFor();
    await expect(microphone.isDisabled()).resolves.toBe(true);
    await expect(voiceButton(page).getAttribute('title')).resolves.toBe('Recording... click to view');
    await shot(page, 'voice-recording');
    expect(status.asked.length - readsBefore).toBe(3);

    // Closing keeps recording; opening again shows the running clock.
    await dialog.getByRole('button', { name: '×' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect(voiceButton(page).getAttribute('title')).resolves.toBe('Recording... click to view');
    await voiceButton(page).click();
    await expect.poll(() => elapsed.textContent(), soon).toMatch(/^0:0[1-9]$/);

    // Stop: the recording goes to transcription, the text to the task endpoint.
    const title = 'fix the login bug';
    let transcribed: Request | null = null;
    await page.route('**/api/voice/transcribe', (route) => {
      transcribed = route.request();
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ text: title }) });
    });
    // The daemon would ask the agent CLI to structure the text; the task is
    // made through the daemon's own API instead and answered as it would.
    let made = 0;
    await page.route('**/api/voice/task', async (route) => {
      made += 1;
      const task = await s.daemon.api('POST', '/api/tasks', { title, prompt: title });
      return route.fulfill({ status: 201, contentType: 'application/json', body: JSON.stringify(task) });
    });
    const taskAsked = page.waitForRequest((r) => path(r) === '/api/voice/task');
    await dialog.getByRole('button', { name: 'Stop Recording' }).click();
    await dialog.waitFor({ state: 'detached' });
    const taskRequest = await taskAsked;
    expect(transcribed).not.toBeNull();
    const upload = transcribed!;
    expect(upload.method()).toBe('POST');
    expect(upload.headers()['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    const form = upload.postDataBuffer()!;
    expect(form.toString('latin1')).toMatch(/name="audio"; filename="recording\.webm"\r\nContent-Type: audio\/webm/);
    // A second of fake microphone is more than a few bytes of container.
    expect(form.length).toBeGreaterThan(1000);
    expect(taskRequest.postDataJSON()).toEqual({ text: title });

    const toast = page.locator('.toast--success').filter({ hasText: `: ${title}` });
    await toast.waitFor();
    expect(made).toBe(1);
    const tasks = await s.daemon.api<{ id: number; display_id: string; title: string }[]>('GET', '/api/tasks');
    const same = tasks.filter((t) => t.title === title);
    expect(same).toHaveLength(1);
    await expect(toast.locator('.toast__title').textContent()).resolves.toBe(
      `Created ${same[0].display_id || `QL${same[0].id}`}: ${title}`,
    );
    // The progress toasts are gone.
    await expect(page.locator('.toast--info').count()).resolves.toBe(0);
    await page.locator('[data-tour="task-list"]').getByText(title, { exact: true }).waitFor();
    await expect(voiceButton(page).getAttribute('title')).resolves.toBe('Voice task');
  });

  test('a microphone that refuses leaves the ready view as it was, with no message', async () => {
    const { page } = await s.open();
    await page.addInitScript(() => {
      const w = window as unknown as { __refused: number };
      w.__refused = 0;
      navigator.mediaDevices.getUserMedia = () => {
        w.__refused += 1;
        return Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      };
    });
    const refused = () => page.evaluate(() => (window as unknown as { __refused: number }).__refused);
    await voiceStatus(page, [{ state: 'ready' }]);
    await openFrame(page, s.daemon);
    await voiceButton(page).click();
    const dialog = page.getByRole('dialog');
    const start = dialog.getByRole('button', { name: 'Start Recording' });
    await start.waitFor();
    const asked = await refused();
    await start.click();
    await expect.poll(refused, soon).toBe(asked + 1);
    // Past the refusal's handling: a task queued after it has run.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await expect(dialog.locator('.voice-dialog__elapsed').count()).resolves.toBe(0);
    await expect(start.isVisible()).resolves.toBe(true);
    await expect(dialog.locator('.voice-dialog__error').count()).resolves.toBe(0);
    await expect(voiceButton(page).getAttribute('title')).resolves.toBe('Voice task');
    await expect(page.locator('.toast').count()).resolves.toBe(0);
  });

  test('the error view shows the message; Try Again reads the status again, Close closes', async () => {
    const { page } = await s.open();
    const status = await voiceStatus(page, [{ state: 'error', message: 'whisper install failed: disk full' }]);
    await openFrame(page, s.daemon);
    await voiceButton(page).click();
    const dialog = page.getByRole('dialog');
    const error = dialog.locator('.voice-dialog__error');
    await expect(error.textContent()).resolves.toBe('whisper install failed: disk full');
    await shot(page, 'voice-error');

    // An error without a message.
    status.answer([{ state: 'error' }]);
    await dialog.getByRole('button', { name: 'Try Again' }).click();
    await expect.poll(() => error.textContent(), soon).toBe('Installation failed');

    // A reading that fails shows the failure.
    await page.unroute('**/api/voice/status');
    await page.route('**/api/voice/status', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"voice backend crashed"}' }),
    );
    await dialog.getByRole('button', { name: 'Try Again' }).click();
    await expect.poll(() => error.textContent(), soon).toMatch(/voice backend crashed/);

    await page.unroute('**/api/voice/status');
    const ready = await voiceStatus(page, [{ state: 'ready' }]);
    await dialog.getByRole('button', { name: 'Try Again' }).click();
    await dialog.getByRole('button', { name: 'Start Recording' }).waitFor();
    expect(ready.asked).toHaveLength(1);

    // Back to an error and out through Close.
    ready.answer([{ state: 'error', message: 'model checksum mismatch' }]);
    await dialog.getByRole('button', { name: '×' }).click();
    await dialog.waitFor({ state: 'detached' });
    await voiceButton(page).click();
    await expect.poll(() => error.textContent(), soon).toBe('model checksum mismatch');
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
  });
});
