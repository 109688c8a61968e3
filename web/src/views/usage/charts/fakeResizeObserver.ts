import { act } from '@testing-library/react';

// Test helper: jsdom has no ResizeObserver; this one lets a test say when an
// element changed size. Install it with vi.stubGlobal('ResizeObserver', ...).
export class FakeResizeObserver {
  static live = new Set<FakeResizeObserver>();
  targets: Element[] = [];
  constructor(private readonly callback: ResizeObserverCallback) {
    FakeResizeObserver.live.add(this);
  }
  observe(el: Element) {
    this.targets.push(el);
  }
  unobserve() {}
  disconnect() {
    this.targets = [];
    FakeResizeObserver.live.delete(this);
  }
  static resize(width: number) {
    act(() => {
      for (const ro of [...FakeResizeObserver.live])
        for (const target of ro.targets)
          ro.callback([{ target, contentRect: { width } } as unknown as ResizeObserverEntry], ro as unknown as ResizeObserver);
    });
  }
}
