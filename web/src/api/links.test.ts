import { afterEach, beforeEach, describe, expect, test, vi, type Mock } from 'vitest';
import { installExternalLinkRouter, isExternalHref } from './links';

describe('isExternalHref', () => {
  test.each<[string, boolean]>([
    ['https://github.com/acme/app/pull/42', true],
    ['http://example.com', true],
    ['mailto:support@quorlane.invalid', true],
    ['http://127.0.0.1:9112/api/tasks', false],
    ['http://localhost:5173/', false],
    ['https://LOCALHOST/x', false],
    ['http://127.0.0.2/', true],
    ['https://localhost.example.com/', true],
    ['https://', false],
    ['http://exa mple.com', false],
    ['/api/attachments/3/data', false],
    ['#section', false],
    ['ftp://example.com/file', false],
    ['javascript:alert(1)', false],
    ['HTTPS://example.com', false],
    ['', false],
  ])('%s → %s', (href, want) => {
    expect(isExternalHref(href)).toBe(want);
  });
});

describe('externalLinkRouter', () => {
  let open: Mock<(url: string) => void>;
  let remove: () => void;
  let followed: boolean;
  // Last in line: records whether the browser would follow the link, then
  // stops it (jsdom cannot navigate).
  const browser = (ev: Event) => {
    followed = !ev.defaultPrevented;
    ev.preventDefault();
  };

  beforeEach(() => {
    open = vi.fn();
    document.body.innerHTML = `
      <a id="out" href="https://example.com/doc"><span id="inner">docs</span></a>
      <a id="mail" href="mailto:a@b.c">mail</a>
      <a id="loop" href="http://127.0.0.1:9200/x">loop</a>
      <a id="bare">no href</a>
      <p id="text">plain</p>`;
    remove = installExternalLinkRouter();
    window.addEventListener('click', browser);
  });

  afterEach(() => {
    remove();
    window.removeEventListener('click', browser);
    delete window.__QUORLANE_SHELL__;
    document.body.innerHTML = '';
  });

  // Clicks the element; true when the browser would still follow the link.
  const click = (id: string) => {
    followed = false;
    document.getElementById(id)!.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    return followed;
  };

  test('inside the shell, external links go to the shell and nothing else sees the click', () => {
    window.__QUORLANE_SHELL__ = { open };
    const later = vi.fn();
    document.addEventListener('click', later);
    expect(click('inner')).toBe(false);
    expect(click('mail')).toBe(false);
    expect(open.mock.calls).toEqual([['https://example.com/doc'], ['mailto:a@b.c']]);
    expect(later).not.toHaveBeenCalled();
    document.removeEventListener('click', later);
  });

  test('it acts before handlers on the link itself, which cannot stop it', () => {
    window.__QUORLANE_SHELL__ = { open };
    document.getElementById('out')!.addEventListener('click', (ev) => ev.stopPropagation());
    click('inner');
    expect(open).toHaveBeenCalledWith('https://example.com/doc');
  });

  test.each(['loop', 'bare', 'text'])('inside the shell, %s is left to the browser', (id) => {
    window.__QUORLANE_SHELL__ = { open };
    expect(click(id)).toBe(true);
    expect(open).not.toHaveBeenCalled();
  });

  test('in a browser tab, external links follow the default', () => {
    expect(click('inner')).toBe(true);
  });

  test('removal stops the routing', () => {
    window.__QUORLANE_SHELL__ = { open };
    remove();
    expect(click('inner')).toBe(true);
    expect(open).not.toHaveBeenCalled();
  });
});
