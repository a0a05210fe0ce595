// The front end's one way to the back end: call(op, ...args) and on(event, cb), over whichever
// transport the page runs on (the desktop window's injected functions, the WebSocket of
// `tovi serve`, or none at all in the browser preview).
import { PreviewTransport } from './preview';
import { SocketTransport, TOKEN_KEY, type ConnectionState, type SocketLike } from './socket';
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
  // Neither a link's code nor a token from an earlier connection of this tab: no back end to reach.
  if (!code && !readToken()) return new PreviewTransport();
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return new SocketTransport({
    url: `${scheme}//${window.location.host}/bridge`,
    code,
    storage: window.sessionStorage,
    open: (url) => new WebSocket(url) as unknown as SocketLike,
  });
}

function readToken(): string | null {
  try {
    return window.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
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

// Whether the page runs without any back end (the browser preview).
export function isPreview(): boolean {
  return current() instanceof PreviewTransport;
}

export type BridgeState = ConnectionState | 'preview';

// The state of the WebSocket connection; the window's bridge is always 'open'.
export function onConnection(cb: (s: BridgeState) => void): () => void {
  const t = current();
  if (t instanceof PreviewTransport) {
    cb('preview');
    return () => {};
  }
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
