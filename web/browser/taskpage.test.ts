// The task page against the real daemon: its sections in order, the run log
// dialog (also with lines too long for any screen), review, comments with a
// pasted image, attachments, the request panel, and the PR refresh and run
// now actions with what the daemon answers.

import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { shot } from './support/browser';
import { createTask, type SeededTask } from './support/daemon';
import { openFrame, scrollToRow, soon } from './support/page';
import { forceStatus, minutesAgo, seedComment, seedPR, seedRequest, seedRun, writeRunLog } from './support/seed';
import { browserSuite } from './support/suite';

const s = browserSuite();

// A PNG drawn by the page's canvas (big enough to see in a screenshot), as base64.
function drawPng(page: Page, width: number, height: number, colour: string): Promise<string> {
  return page.evaluate(
    ({ width, height, colour }) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d')!;
      ctx.fillStyle = colour;
      ctx.fillRect(0, 0, width, height);
      ctx.fillStyle = '#fff';
      ctx.fillRect(width / 4, height / 4, width / 2, height / 2);
      return canvas.toDataURL('image/png').slice('data:image/png;base64,'.length);
    },
    { width, height, colour },
  );
}

interface Comment {
  id: number;
  author: string;
  body: string;
}

// Loads the frame and opens the task's page by clicking its row's title.
async function openTask(page: Page, t: SeededTask): Promise<void> {
  await openFrame(page, s.daemon);
  const row = await scrollToRow(page, t.title);
  await row.getByText(t.title, { exact: true }).click();
  await page.locator(`.taskdetail[data-task-id="${t.id}"]`).waitFor();
}

// How far the page is wider than the window, how far the dialog is wider
// than its box, and the elements inside the dialog that scroll sideways:
// long lines must wrap, not hide in a horizontal scroller.
async function overflow(page: Page): Promise<{ page: number; dialog: number; sideways: string[] }> {
  return page.evaluate(() => {
    const doc = document.scrollingElement ?? document.documentElement;
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]');
    const sideways = dialog
      ? [...dialog.querySelectorAll<HTMLElement>('*')]
          .filter((el) => el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0)
          .map((el) => `${el.tagName.toLowerCase()}.${el.className}`)
      : [];
    return {
      page: doc.scrollWidth - doc.clientWidth,
      dialog: dialog ? dialog.scrollWidth - dialog.clientWidth : -1,
      sideways,
    };
  });
}

function comments(id: number): Promise<Comment[]> {
  return s.daemon.api<Comment[]>('GET', `/api/tasks/${id}/comments`);
}

async function taskStatus(id: number): Promise<string> {
  const list = await s.daemon.api<{ id: number; status: string }[]>('GET', '/api/tasks');
  return list.find((t) => t.id === id)?.status ?? 'gone';
}

async function requestStatus(id: number): Promise<string> {
  return (await s.daemon.api<{ status: string }>('GET', `/api/requests/${id}`)).status;
}

describe('task page', () => {
  test('shows its sections in order and opens a run log that the raw filter narrows', async () => {
    const t = await createTask(s.daemon, 'page with everything', {
      prompt: 'Fix the parser.\nKeep the old flags.',
    });
    s.daemon.sql(`UPDATE tasks SET summary = 'Parser fixed; two flags kept.' WHERE id = ${t.id};`);
    const ok = seedRun(s.daemon, {
      task_id: t.id,
      status: 'succeeded',
      cost_usd: 0.1234,
      num_turns: 7,
      lines_added: 40,
      lines_removed: 12,
      started_at: minutesAgo(50),
      ended_at: minutesAgo(40),
      session_id: '0b9c3a52-1111-4222-8333-944455556666',
    });
    const bad = seedRun(s.daemon, {
      task_id: t.id,
      status: 'errored',
      cost_usd: 0.05,
      num_turns: 2,
      started_at: minutesAgo(30),
      ended_at: minutesAgo(25),
      error: 'agent exited with status 1',
    });
    writeRunLog(s.daemon, ok, [
      { type: 'system', subtype: 'init', session_id: '0b9c3a52-1111-4222-8333-944455556666', model: 'claude-opus-4-6' },
      {
        type: 'assistant',
        message: {
          content: [
            { type: 'text', text: 'Looking at the parser first.' },
            { type: 'tool_use', id: 'tu1', name: 'Bash', input: { command: 'ls src/parser' } },
          ],
        },
      },
      { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'tu1', content: 'lexer.c\nparser.c' }] } },
      { type: 'assistant', message: { content: [{ type: 'text', text: 'The flags live in parser.c.' }] } },
      { type: 'result', subtype: 'success', total_cost_usd: 0.12, num_turns: 7, duration_ms: 600000, is_error: false },
    ]);
    writeRunLog(s.daemon, bad, [
      { type: 'assistant', message: { content: [{ type: 'text', text: 'This run went wrong.' }] } },
      { type: 'result', subtype: 'error_during_execution', total_cost_usd: 0.05, num_turns: 2, is_error: true },
    ]);
    seedPR(s.daemon, {
      task_id: t.id,
      run_id: ok,
      repo: 'acme/parser',
      branch: 'fix-parser',
      pr_url: 'https://github.com/acme/parser/pull/17',
      pr_state: 'OPEN',
    });

    const { page } = await s.open();
    await openTask(page, t);
    const detail = page.locator('.taskdetail');
    await detail.getByText('Parser fixed; two flags kept.').waitFor();
    // Both runs drawn, then the headings in the page's order.
    const rows = detail.locator('.runs-table__row:not(.runs-table__row--head)');
    await expect.poll(() => rows.count(), soon).toBe(2);
    const headings = await detail.locator('.taskdetail__heading').allInnerTexts();
    expect(headings).toEqual(['SUMMARY', 'PROMPT', 'STATS', 'PULL REQUESTS', 'RUNS', 'COMMENTS', 'ATTACHMENTS']);
    await expect(detail.locator('.taskdetail__prompt').innerText()).resolves.toBe('Fix the parser.\nKeep the old flags.');
    const stats = await detail.locator('.taskdetail__stats').innerText();
    expect(stats).toMatch(/Cost\s*\$0\.17/);
    expect(stats).toMatch(/Lines\s*\+40 -12/);
    expect(stats).toMatch(/Time\s*15m/);
    expect(stats).toMatch(/Runs\s*2/);
    const pr = detail.locator('.taskdetail__pr-row');
    await expect(pr.count()).resolves.toBe(1);
    await expect(pr.innerText()).resolves.toMatch(/parser\s+fix-parser\s+open\s+parser #17 ↗/);
    await expect(pr.getAttribute('href')).resolves.toBe('https://github.com/acme/parser/pull/17');
    // Newest first: the errored run, then the one that succeeded.
    const cells = async (i: number) => (await rows.nth(i).locator('[role="cell"]').allInnerTexts()).map((c) => c.trim());
    expect(await cells(0)).toEqual([
      String(bad),
      'page with everything',
      'ERRORED',
      expect.any(String),
      '$0.0500',
      '2',
      '5m 0s',
      '',
    ]);
    expect((await cells(1)).slice(0, 3)).toEqual([String(ok), 'page with everything', 'SUCCEEDED']);
    expect((await cells(1))[4]).toBe('$0.1234');
    await shot(page, 'task-page');

    await rows.nth(1).click();
    const dialog = page.getByRole('dialog', { name: new RegExp(`^Run #${ok} Log — started `) });
    await dialog.getByText('Looking at the parser first.').waitFor();
    const events = await dialog.locator('.run-event').allInnerTexts();
    expect(events.map((e) => e.replace(/\s+/g, ' ').trim())).toEqual([
      '💬 Looking at the parser first.',
      'Bash command=ls src/parser show details',
      '→ lexer.c parser.c',
      '💬 The flags live in parser.c.',
      '$0.1200 7 turns 10m 0s',
    ]);
    await dialog.getByRole('button', { name: 'show details' }).click();
    await expect(dialog.locator('.run-event__input').innerText()).resolves.toBe('{\n  "command": "ls src/parser"\n}');
    await expect(dialog.getByRole('button', { name: 'Copy resume cmd' }).count()).resolves.toBe(1);
    await shot(page, 'run-log-dialog');

    // Raw: the init line is dropped; a search keeps only the lines holding it.
    await dialog.getByText('Raw log').click();
    const raw = dialog.locator('.run-log__raw');
    await raw.waitFor();
    const all = (await raw.innerText()).split('\n');
    expect(all).toHaveLength(4);
    expect(all.some((l) => l.includes('"subtype":"init"'))).toBe(false);
    await dialog.getByPlaceholder('Search log...').fill('PARSER.C');
    await expect.poll(async () => (await raw.innerText()).split('\n').length, soon).toBe(2);
    const kept = (await raw.innerText()).split('\n');
    expect(kept.every((l) => l.includes('parser.c'))).toBe(true);
    await expect(raw.locator('mark').allInnerTexts()).resolves.toEqual(['parser.c', 'parser.c']);
    await dialog.getByPlaceholder('Search log...').fill('no such text');
    await dialog.getByText('No log output').waitFor();

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // The errored run's log shows its error badge.
    await rows.nth(0).click();
    const second = page.getByRole('dialog', { name: new RegExp(`^Run #${bad} Log`) });
    await second.getByText('This run went wrong.').waitFor();
    await expect(second.locator('.run-event--result > *').allTextContents()).resolves.toEqual(['$0.0500', '2 turns', 'error']);
  });

  test('a log with a 20,000-character line and a huge tool input stays inside the window', async () => {
    const t = await createTask(s.daemon, 'page with a huge log');
    const run = seedRun(s.daemon, { task_id: t.id, status: 'succeeded', cost_usd: 0.2 });
    const word = 'x'.repeat(20_000);
    const path = Array.from({ length: 400 }, (_, i) => `segment${i}`).join('/');
    writeRunLog(s.daemon, run, [
      { type: 'assistant', message: { content: [{ type: 'text', text: word }] } },
      {
        type: 'assistant',
        message: { content: [{ type: 'tool_use', id: 'big', name: 'Write', input: { file_path: `/${path}`, content: word } }] },
      },
      { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'big', content: word }] } },
      // A line that is no event at all.
      `${word}-not-an-event`,
      { type: 'result', subtype: 'success', total_cost_usd: 0.2, num_turns: 1 },
    ]);
    const { page } = await s.open();
    await openTask(page, t);
    await page.locator('.runs-table__row:not(.runs-table__row--head)').first().click();
    const dialog = page.getByRole('dialog', { name: new RegExp(`^Run #${run} Log`) });
    await dialog.locator('.run-event--result').waitFor();
    await expect(dialog.locator('.run-event--dim').innerText()).resolves.toMatch(/^\?\s+"x{199}\.\.\.\s*expand$/);
    // Expanded text and the whole tool input at once: the worst the viewer can show.
    const expand = dialog.getByRole('button', { name: 'expand', exact: true });
    // The daemon cuts tool output to 200 bytes; the assistant text and the odd line stay whole.
    await expect(expand.count()).resolves.toBe(2);
    for (let left = 2; left > 0; left--) {
      await expand.first().click();
      await expect.poll(() => expand.count(), soon).toBe(left - 1);
    }
    await dialog.getByRole('button', { name: 'show details' }).click();
    await expect(dialog.locator('.run-event__input').innerText()).resolves.toContain(word);
    await expect.poll(() => overflow(page), soon).toEqual({ page: 0, dialog: 0, sideways: [] });
    await shot(page, 'run-log-oversize');
    await dialog.getByText('Raw log').click();
    await expect.poll(async () => (await dialog.locator('.run-log__raw').innerText()).length, soon).toBeGreaterThan(60_000);
    await expect.poll(() => overflow(page), soon).toEqual({ page: 0, dialog: 0, sideways: [] });
  });

  test('unbroken text in the title, prompt, summary, PR and comments keeps the page inside the window', async () => {
    const long = 'y'.repeat(5000);
    const t = await createTask(s.daemon, `long ${'z'.repeat(400)}`, { prompt: long });
    s.daemon.sql(`UPDATE tasks SET summary = '${long}' WHERE id = ${t.id};`);
    // A repository name is at most 100 characters on GitHub.
    seedPR(s.daemon, {
      task_id: t.id,
      repo: `acme/${'r'.repeat(100)}`,
      branch: long,
      pr_url: `https://github.com/acme/x/pull/3?${long}`,
    });
    seedPR(s.daemon, { task_id: t.id, repo: `acme/${'s'.repeat(100)}`, branch: 'b', pr_url: 'https://github.com/acme/s/pull/4' });
    seedComment(s.daemon, { task_id: t.id, author: 'agent', body: `## Summary\n${long}` });
    seedComment(s.daemon, { task_id: t.id, author: 'user', body: long });
    seedRequest(s.daemon, { task_id: t.id, kind: 'question', title: long, body: `${long}\n\n\`${long}\`` });
    const { page } = await s.open();
    await openTask(page, t);
    await page.locator('.comment-thread__list > li').nth(1).waitFor();
    await expect.poll(() => overflow(page), soon).toEqual({ page: 0, dialog: -1, sideways: [] });
    await page.locator('.taskdetail__header').evaluate((el) => el.scrollIntoView());
    // The title keeps room beside the pull-request links.
    await expect(page.locator('.taskdetail__title').evaluate((el) => el.clientWidth)).resolves.toBeGreaterThan(200);
    await shot(page, 'task-page-long-text');
  });

  test('a task in review shows the banner and the closing strip; Done finishes it', async () => {
    const t = await createTask(s.daemon, 'page in review');
    seedPR(s.daemon, {
      task_id: t.id,
      repo: 'acme/web',
      branch: 'review-me',
      pr_url: 'https://github.com/acme/web/pull/5',
      pr_state: 'OPEN',
    });
    forceStatus(s.daemon, t.id, 'pr_created');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    // A task in review sits in the review section, not among the rows.
    await page.getByText(t.title, { exact: true }).first().click();
    await page.locator(`.taskdetail[data-task-id="${t.id}"]`).waitFor();
    const banner = page.locator('.taskdetail__review');
    await banner.getByText('Ready for Review').waitFor();
    await expect(banner.locator('.taskdetail__review-pr').textContent()).resolves.toBe('web #5 ↗');
    // No wide strip under the header; the closing one holds the button and both actions.
    await expect(page.locator('.taskdetail > .taskdetail__pr-strip').count()).resolves.toBe(0);
    const closing = page.locator('.taskdetail__closing');
    await expect(closing.locator('.taskdetail__pr-wide').textContent()).resolves.toBe('web #5 ↗');
    await expect(closing.locator('.taskdetail__pr-wide').getAttribute('target')).resolves.toBe('_blank');
    await expect(closing.getByRole('button').allTextContents()).resolves.toEqual(['Refresh status', 'Checkout']);
    await shot(page, 'task-page-review');
    // A comment typed but not sent goes out before the status changes.
    await banner.getByPlaceholder('Leave a comment...').fill('  Merged by hand.  ');
    await banner.getByRole('button', { name: 'Send' }).waitFor();
    await banner.getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => taskStatus(t.id), soon).toBe('done');
    await expect(comments(t.id)).resolves.toEqual([expect.objectContaining({ author: 'user', body: 'Merged by hand.' })]);
    await page.locator('.taskdetail__review').waitFor({ state: 'detached' });
  });
});

describe('comments and attachments', () => {
  test('a posted comment comes first; an agent comment shows its sections without the trailer', async () => {
    const t = await createTask(s.daemon, 'page with comments');
    seedComment(s.daemon, {
      task_id: t.id,
      author: 'agent',
      created_at: minutesAgo(5),
      body: [
        '## Summary',
        'Split the lexer from the parser.',
        'Tests:',
        'ran the unit suite, all green',
        'Verification:',
        'opened the demo page by hand',
        'RESULT: ok',
      ].join('\n'),
    });
    const { page } = await s.open();
    await openTask(page, t);
    const list = page.locator('.comment-thread__list > li');
    await list.first().waitFor();
    const agent = list.first();
    await expect(agent.innerText()).resolves.toMatch(
      // Labels are capitals by style; both verification texts in one section, tests first.
      /SUMMARY\s+Split the lexer from the parser\.\s+VERIFICATION\s+ran the unit suite, all green\s+opened the demo page by hand\s*$/,
    );
    await expect(agent.innerText()).resolves.not.toContain('RESULT');

    await page.getByLabel('Comment', { exact: true }).fill('Please keep the old flag names.');
    await page.getByRole('button', { name: 'Comment', exact: true }).click();
    await expect.poll(() => list.count(), soon).toBe(2);
    await expect(list.first().innerText()).resolves.toMatch(/^user[\s\S]*Please keep the old flag names\.$/);
    await expect(page.getByLabel('Comment', { exact: true }).inputValue()).resolves.toBe('');
    const back = await comments(t.id);
    expect(back.map((c) => [c.author, c.body])).toEqual([
      ['agent', expect.stringContaining('## Summary')],
      ['user', 'Please keep the old flag names.'],
    ]);
  });

  test('a pasted image uploads, posts as a link and loads in the thread', async () => {
    const t = await createTask(s.daemon, 'page with a pasted image');
    const { page } = await s.open();
    await openTask(page, t);
    const box = page.getByLabel('Comment', { exact: true });
    await box.fill('Here is the glitch.');
    const png = await drawPng(page, 160, 90, '#c0392b');
    const uploaded = page.waitForResponse(
      (r) => r.url().endsWith(`/api/tasks/${t.id}/attachments`) && r.request().method() === 'POST',
    );
    await box.evaluate((el, b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], 'glitch.png', { type: 'image/png' }));
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, png);
    expect((await uploaded).status()).toBe(201);
    await page.locator('.comment-composer').getByText('glitch.png').waitFor();
    const [att] = await s.daemon.api<{ id: number; filename: string }[]>('GET', `/api/tasks/${t.id}/attachments`);
    expect(att.filename).toBe('glitch.png');
    await page.getByRole('button', { name: 'Comment', exact: true }).click();
    const img = page.locator('.comment-thread__list img');
    await img.waitFor();
    await expect.poll(() => img.evaluate((el) => (el as HTMLImageElement).naturalWidth), soon).toBe(160);
    const [posted] = await comments(t.id);
    expect(posted.body).toContain('Here is the glitch.');
    expect(posted.body).toMatch(new RegExp(`!\\[[^\\]]*\\]\\(/api/attachments/${att.id}/data\\)`));
    // The tray empties once the comment is posted.
    await expect(page.locator('.comment-composer').getByText('glitch.png').count()).resolves.toBe(0);
    await shot(page, 'comments-with-image');
  });

  test('Upload refuses a PDF and a file over 10 MB, adds a tile for a PNG, and × deletes it', async () => {
    const t = await createTask(s.daemon, 'page with attachments');
    const { page } = await s.open();
    await openTask(page, t);
    const panel = page.locator('.attachments');
    await panel.getByText('No attachments').waitFor();
    // The chooser takes any file; the daemon refuses what is no image and the page says so.
    let chooser = page.waitForEvent('filechooser');
    await panel.getByRole('button', { name: 'Upload' }).click();
    await (await chooser).setFiles({ name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') });
    await page.getByRole('alert').filter({ hasText: "Couldn't upload notes.pdf" }).waitFor();
    await expect(panel.getByRole('button', { name: 'Upload' }).isEnabled()).resolves.toBe(true);
    await expect(s.daemon.api('GET', `/api/tasks/${t.id}/attachments`)).resolves.toEqual([]);

    // A file over the daemon's limit of 10 MiB is refused by the page itself and never sent.
    let sent = 0;
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === `/api/tasks/${t.id}/attachments`) sent += 1;
    });
    chooser = page.waitForEvent('filechooser');
    await panel.getByRole('button', { name: 'Upload' }).click();
    await (await chooser).setFiles({ name: 'huge.png', mimeType: 'image/png', buffer: Buffer.alloc(10 * 1024 * 1024 + 1) });
    const huge = page.getByRole('alert').filter({ hasText: "Couldn't upload huge.png" });
    await huge.waitFor();
    await expect(huge.locator('.toast__message').textContent()).resolves.toBe('file too large (max 10 MB)');
    await expect(panel.getByRole('button', { name: 'Upload' }).isEnabled()).resolves.toBe(true);

    const png = await drawPng(page, 120, 120, '#2e86de');
    chooser = page.waitForEvent('filechooser');
    await panel.getByRole('button', { name: 'Upload' }).click();
    await (await chooser).setFiles({ name: 'screen.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    const tile = panel.locator('.attachments__tile');
    await tile.waitFor();
    // The good file's upload is the only one since the huge file was chosen.
    expect(sent).toBe(1);
    await expect.poll(() => tile.locator('img').evaluate((el) => (el as HTMLImageElement).naturalWidth), soon).toBe(120);
    const listed = await s.daemon.api<{ filename: string; content_type: string }[]>('GET', `/api/tasks/${t.id}/attachments`);
    expect(listed.map((a) => [a.filename, a.content_type])).toEqual([['screen.png', 'image/png']]);
    await tile.hover();
    await shot(page, 'attachments-panel');
    await tile.getByRole('button', { name: 'Delete screen.png' }).click();
    await panel.getByText('No attachments').waitFor();
    await expect(s.daemon.api('GET', `/api/tasks/${t.id}/attachments`)).resolves.toEqual([]);
  });
});

describe('request panel', () => {
  test('a capture approval is approved from the page and leaves the pending list', async () => {
    const t = await createTask(s.daemon, 'page awaiting approval');
    const req = seedRequest(s.daemon, {
      task_id: t.id,
      kind: 'capture_approval',
      title: 'Capture the settings window',
      created_at: minutesAgo(2),
    });
    forceStatus(s.daemon, t.id, 'awaiting_human');
    const { page } = await s.open();
    await openFrame(page, s.daemon);
    await page.locator(`[data-tour="task-list"]`).getByText(t.title, { exact: true }).first().click();
    const panel = page.locator('.request-panel');
    await panel.getByText('Waiting for you (1)').waitFor();
    await expect(panel.locator('.request-item__headline').innerText()).resolves.toBe('Capture: Capture the settings window');
    await shot(page, 'task-page-awaiting');
    await panel.getByRole('button', { name: 'Approve', exact: true }).click();
    await panel.waitFor({ state: 'detached' });
    await expect(requestStatus(req)).resolves.toBe('answered');
  });

  test('a reply to a question shows up among the comments', async () => {
    const t = await createTask(s.daemon, 'page with a question');
    const req = seedRequest(s.daemon, {
      task_id: t.id,
      kind: 'question',
      title: 'Which flag name wins?',
      body: 'The old one is `-x`, the new one `--extended`.',
    });
    const { page } = await s.open();
    await openTask(page, t);
    const panel = page.locator('.request-panel');
    await panel.getByText('Needs attention (1)').waitFor();
    // Ctrl+Enter sends from the box and goes no further: a button the frame's
    // keys would press on Ctrl+Enter stays unpressed.
    await page.evaluate(() => {
      const b = document.createElement('button');
      b.setAttribute('data-keyboard-submit', '');
      b.textContent = 'frame submit';
      b.onclick = () => b.setAttribute('data-pressed', 'yes');
      document.body.append(b);
    });
    const reply = panel.getByPlaceholder('Type your reply… (markdown, paste a screenshot, ⌘↵ to send)');
    await reply.fill('Keep **-x** as an alias.');
    const sent = page.waitForRequest((r) => r.url().endsWith(`/api/requests/${req}/respond`));
    await reply.press('Control+Enter');
    expect((await sent).postDataJSON()).toEqual({ body: 'Keep **-x** as an alias.' });
    await panel.waitFor({ state: 'detached' });
    // The answer became a comment; the thread reloads on its own.
    const first = page.locator('.comment-thread__list > li').first();
    await first.getByText('Keep -x as an alias.', { exact: false }).waitFor();
    const back = await comments(t.id);
    expect(back.map((c) => c.body).join('\n')).toContain('Keep **-x** as an alias.');
    await expect(requestStatus(req)).resolves.toBe('answered');
    await expect(page.locator('[data-keyboard-submit]').getAttribute('data-pressed')).resolves.toBeNull();
  });
});

describe('actions', () => {
  test('a failed PR refresh says so', async () => {
    const t = await createTask(s.daemon, 'page refresh fails');
    seedPR(s.daemon, { task_id: t.id, repo: 'acme/api', branch: 'b', pr_url: 'https://github.com/acme/api/pull/9' });
    const { page } = await s.open();
    await page.route(`**/api/tasks/${t.id}/prs/refresh`, (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'gh missing' }) }),
    );
    await openTask(page, t);
    const refresh = page.locator('.taskdetail__heading-line').getByRole('button', { name: 'Refresh status' });
    await refresh.click();
    const toast = page.getByRole('alert').filter({ hasText: "Couldn't refresh PR status" });
    await toast.waitFor();
    await expect(toast.innerText()).resolves.toContain('gh missing');
    await expect(refresh.isEnabled()).resolves.toBe(true);
  });

  test('Run now asks first, then the daemon launches the task', async () => {
    const t = await createTask(s.daemon, 'page run now');
    const { page } = await s.open();
    await openTask(page, t);
    await page.locator('.taskdetail__actions').getByRole('button', { name: 'Run now' }).click();
    const dialog = page.getByRole('dialog', { name: 'Run now' });
    await dialog.getByText(`Launch ${t.display_id} immediately, ahead of the queue?`).waitFor();
    await shot(page, 'confirm-run-now');
    const answer = page.waitForResponse((r) => r.url().endsWith(`/api/tasks/${t.id}/run-now`));
    await dialog.getByRole('button', { name: 'Run now' }).click();
    // The dry-run daemon accepts and starts a pretend run.
    expect((await answer).status()).toBe(200);
    await page.getByRole('status').filter({ hasText: `${t.display_id} launched` }).waitFor();
    await expect
      .poll(async () => (await s.daemon.api<{ task_id: number }[]>('GET', `/api/runs?task_id=${t.id}`)).length, soon)
      .toBeGreaterThan(0);
    // The page's runs table picks the new run up without a reload.
    await page.locator('.runs-table__row:not(.runs-table__row--head)').first().waitFor();
  });
});
