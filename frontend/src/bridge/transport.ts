// What both transports offer: one call and one subscription.

export type Listener = (data: unknown) => void;

export interface Transport {
  // Resolves with the operation's result; rejects with an Error whose message is the error text.
  call(op: string, args: unknown[]): Promise<unknown>;
  // Returns the unsubscribe function.
  on(event: string, cb: Listener): () => void;
}

// Listeners by event name; one that throws does not keep the event from the others.
export class Listeners {
  private readonly byName = new Map<string, Set<Listener>>();

  add(event: string, cb: Listener): () => void {
    let set = this.byName.get(event);
    if (!set) this.byName.set(event, (set = new Set()));
    const entry: Listener = (d) => cb(d);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  emit(event: string, data: unknown): void {
    const set = this.byName.get(event);
    if (!set) return;
    for (const cb of [...set]) {
      try {
        cb(data);
      } catch (e) {
        console.error(e);
      }
    }
  }
}

// The functions the desktop window injects into its page.
export interface InjectedBridge {
  call(op: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, cb: Listener): () => void;
  // The frameless window's own controls.
  windowControl?(action: WindowAction): void;
}

export type ResizeEdge = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';
export type WindowAction =
  | 'drag'
  | 'minimize'
  | 'toggleMaximize'
  | 'close'
  | `resize:${ResizeEdge}`
  // The file preview opened or closed: the window widens for it and gives the width back.
  | 'previewOpened'
  | 'previewClosed';

export class WindowTransport implements Transport {
  constructor(private readonly injected: InjectedBridge) {}

  call(op: string, args: unknown[]): Promise<unknown> {
    return this.injected.call(op, ...args);
  }

  on(event: string, cb: Listener): () => void {
    return this.injected.on(event, cb);
  }

  windowControl(action: WindowAction): void {
    this.injected.windowControl?.(action);
  }

  get hasWindowControls(): boolean {
    return typeof this.injected.windowControl === 'function';
  }
}
