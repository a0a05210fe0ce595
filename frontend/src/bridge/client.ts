// The front end's one way to the back end: call(op, ...args) and on(event, cb), over whichever
// transport the page runs on (the desktop window's injected functions, or the WebSocket of
// `tovi serve`).
import { SocketTransport, type ConnectionState, type SocketLike } from './socket';
import { WindowTransport, type InjectedBridge, type Transport, type WindowAction } from './transport';
import type { Events, Ops } from './types';

let transport: Transport | undefined;

function pickTransport(): Transport {
  const injected = (window as unknown as { __tovi?: InjectedBridge }).__tovi;
  if (injected) return new WindowTransport(injected);
  const params = new URLSearchParams(window.location.hash.slice(1));
  const code = params.get('code') ?? undefined;
  // The code is single use; it should not linger in the address bar or the history.
  if (code) window.history.replaceState(null, '', window.location.pathname + window.location.search);
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return new SocketTransport({
    url: `${scheme}//${window.location.host}/bridge`,
    code,
    storage: window.sessionStorage,
    open: (url) => new WebSocket(url) as unknown as SocketLike,
  });
}

function current(): Transport {
  transport ??= pickTransport();
  return transport;
}

// For tests: use this transport from now on.
export function useTransport(t: Transport): void {
  transport = t;
}

export function call<K extends keyof Ops>(op: K, ...args: Ops[K]['args']): Promise<Ops[K]['result']> {
  return current().call(op, args) as Promise<Ops[K]['result']>;
}

export function on<K extends keyof Events>(event: K, cb: (data: Events[K]) => void): () => void {
  return current().on(event, cb as (d: unknown) => void);
}

// The state of the WebSocket connection; the window's bridge is always 'open'.
export function onConnection(cb: (s: ConnectionState) => void): () => void {
  const t = current();
  if (t instanceof SocketTransport) {
    cb(t.state);
    return t.onState(cb);
  }
  cb('open');
  return () => {};
}

// Whether the page runs in the desktop window, whose title bar the page draws itself.
export function hasWindowControls(): boolean {
  const t = current();
  return t instanceof WindowTransport && t.hasWindowControls;
}

export function windowControl(action: WindowAction): void {
  const t = current();
  if (t instanceof WindowTransport) t.windowControl(action);
}
