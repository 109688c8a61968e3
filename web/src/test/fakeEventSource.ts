// A stand-in for the browser's EventSource that tests drive by hand.
type Listener = (ev: Event) => void;

export class FakeEventSource {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  // Every source made since the last reset, oldest first.
  static instances: FakeEventSource[] = [];

  static latest(): FakeEventSource | undefined {
    return FakeEventSource.instances.at(-1);
  }

  static reset(): void {
    FakeEventSource.instances = [];
  }

  readonly url: string;
  readyState = FakeEventSource.CONNECTING;
  closed = false;
  onopen: Listener | null = null;
  onerror: Listener | null = null;
  onmessage: ((ev: MessageEvent<string>) => void) | null = null;
  private readonly listeners = new Map<string, Set<Listener>>();

  constructor(url: string | URL) {
    this.url = String(url);
    FakeEventSource.instances.push(this);
  }

  addEventListener(type: string, listener: Listener): void {
    let set = this.listeners.get(type);
    if (!set) this.listeners.set(type, (set = new Set()));
    set.add(listener);
  }

  removeEventListener(type: string, listener: Listener): void {
    this.listeners.get(type)?.delete(listener);
  }

  close(): void {
    this.closed = true;
    this.readyState = FakeEventSource.CLOSED;
  }

  // The connection opened.
  open(): void {
    this.readyState = FakeEventSource.OPEN;
    this.dispatch('open', new Event('open'));
  }

  // A named event with its data text; a closed source delivers nothing, as in
  // a browser.
  emit(name: string, dataText: string): void {
    if (this.closed) return;
    const ev = new MessageEvent<string>(name, { data: dataText });
    if (name === 'message') this.onmessage?.(ev);
    this.dispatch(name, ev);
  }

  // The connection failed.
  fail(): void {
    if (this.closed) return;
    this.dispatch('error', new Event('error'));
  }

  private dispatch(type: string, ev: Event): void {
    if (type === 'open') this.onopen?.(ev);
    if (type === 'error') this.onerror?.(ev);
    for (const listener of this.listeners.get(type) ?? []) listener(ev);
  }
}

// Installed as the global EventSource (jsdom has none).
export function installFakeEventSource(): void {
  (globalThis as { EventSource?: unknown }).EventSource = FakeEventSource;
}
