import { describe, expect, it, test } from 'vitest';
import { statusControls } from './statusControls';

const buttons = (status: string, hasSession: boolean, quick = true) =>
  statusControls({ status, has_session: hasSession }, quick).buttons.map((b) => `${b.label}->${b.target}:${b.variant}`);
const menu = (status: string, hasSession: boolean, quick = true) =>
  statusControls({ status, has_session: hasSession }, quick).menu.join(', ');

describe('quick actions', () => {
  test.each([
    ['queued', false, ['Pause->paused:secondary']],
    ['queued', true, ['Pause->paused:secondary']],
    ['resumable', true, ['Pause->paused:secondary']],
    ['awaiting_human', false, ['Pause->paused:secondary']],
    ['paused', false, ['Resume->queued:primary']],
    ['paused', true, ['Resume->resumable:primary']],
    ['backlog', false, ['Queue->queued:primary']],
    ['pr_created', true, ['Done->done:done']],
    ['failed', false, ['Retry->queued:primary', 'Dismiss->dismissed:ghost']],
    ['failed', true, ['Retry->resumable:primary', 'Dismiss->dismissed:ghost']],
    ['done', false, ['Re-queue->queued:secondary']],
    ['dismissed', true, ['Re-queue->queued:secondary']],
    ['running', true, []],
    ['rate_limited', false, []],
  ])('%s (session %s)', (status, hasSession, expected) => {
    expect(buttons(status, hasSession)).toEqual(expected);
  });

  it('offers no buttons with quick actions off', () => {
    expect(buttons('failed', true, false)).toEqual([]);
  });
});

describe('the Move... menu', () => {
  // Every status of the list, without and with a session.
  test.each([
    ['queued', true, 'backlog, done, dismissed, failed', 'backlog, done, dismissed, failed, resumable'],
    ['resumable', true, 'queued, backlog, done, dismissed, failed', 'queued, backlog, done, dismissed, failed'],
    ['awaiting_human', true, 'queued, backlog, done, dismissed, failed', 'queued, backlog, done, dismissed, failed, resumable'],
    ['paused', true, 'backlog, done, dismissed, failed', 'queued, backlog, done, dismissed, failed'],
    ['backlog', true, 'paused, done, dismissed, failed', 'paused, done, dismissed, failed, resumable'],
    ['pr_created', true, 'queued, backlog, paused, dismissed, failed', 'queued, backlog, paused, dismissed, failed, resumable'],
    [
      'pr_created',
      false,
      'queued, backlog, paused, done, dismissed, failed',
      'queued, backlog, paused, done, dismissed, failed, resumable',
    ],
    ['failed', true, 'backlog, paused, done', 'queued, backlog, paused, done'],
    ['done', true, 'backlog, paused, dismissed, failed', 'backlog, paused, dismissed, failed, resumable'],
    ['dismissed', true, 'backlog, paused, done, failed', 'backlog, paused, done, failed, resumable'],
  ])('%s (quick actions %s)', (status, quick, withoutSession, withSession) => {
    expect(menu(status, false, quick)).toBe(withoutSession);
    expect(menu(status, true, quick)).toBe(withSession);
  });

  it('never offers a target a quick button already offers', () => {
    for (const status of ['queued', 'resumable', 'awaiting_human', 'paused', 'backlog', 'pr_created', 'failed', 'done', 'dismissed']) {
      for (const hasSession of [false, true]) {
        const c = statusControls({ status, has_session: hasSession });
        const targets = c.buttons.map((b) => b.target);
        expect(c.menu.filter((o) => targets.includes(o) || o === status)).toEqual([]);
      }
    }
  });

  it('a running task has no menu; an unknown status gets the full menu', () => {
    expect(statusControls({ status: 'running', has_session: true })).toEqual({ buttons: [], menu: [] });
    expect(menu('rate_limited', true)).toBe('queued, backlog, paused, done, dismissed, failed, resumable');
  });
});
