// The bridge over the loopback WebSocket of `tovi serve`.
//
// The page trades the one-time code from its URL for the per-run token, keeps the token in this
// tab's sessionStorage and uses it to reconnect. Calls made before the connection is ready wait
// for it; calls in flight when it drops fail (the back end may still have run them).
import { Listeners, type Listener, type Transport } from './transport';

export const TOKEN_KEY = 'tovi.token';
export const DISCONNECTED = '与后台的连接已断开';
export const UNAUTHORIZED = '未获授权：请重新打开 tovi serve 打印的链接';

// The server closes with this code when it refuses the code or token.
const CLOSE_POLICY_VIOLATION = 1008;

export type ConnectionState = 'connecting' | 'open' | 'reconnecting' | 'unauthorized';

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(code?: number): void;
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface SocketOptions {
  url: string;
  code?: string;
  storage: StorageLike;
  open: (url: string) => SocketLike;
  // Delay before reconnect attempt n (0-based).
  retryDelay?: (attempt: number) => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
}

interface Pending {
  frame: string;
  sent: boolean;
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

export class SocketTransport implements Transport {
  private socket?: SocketLike;
  private authed = false;
  private code?: string;
  private nextId = 1;
  private attempts = 0;
  private readonly pending = new Map<number, Pending>(); // in call order
  private readonly listeners = new Listeners();
  private readonly stateListeners = new Set<(s: ConnectionState) => void>();
  private current: ConnectionState = 'connecting';

  constructor(private readonly opts: SocketOptions) {
    this.code = opts.code;
    this.connect();
  }

  get state(): ConnectionState {
    return this.current;
  }

  onState(cb: (s: ConnectionState) => void): () => void {
    this.stateListeners.add(cb);
    return () => {
      this.stateListeners.delete(cb);
    };
  }

  call(op: string, args: unknown[]): Promise<unknown> {
    if (this.current === 'unauthorized') return Promise.reject(new Error(UNAUTHORIZED));
    const id = this.nextId++;
    const frame = JSON.stringify({ id, op, args });
    return new Promise((resolve, reject) => {
      const p: Pending = { frame, sent: false, resolve, reject };
      this.pending.set(id, p);
      if (this.authed && this.socket) {
        this.socket.send(frame);
        p.sent = true;
      }
    });
  }

  on(event: string, cb: Listener): () => void {
    return this.listeners.add(event, cb);
  }

  private setState(s: ConnectionState): void {
    if (s === this.current) return;
    this.current = s;
    for (const cb of [...this.stateListeners]) cb(s);
  }

  private connect(): void {
    const secret = this.code ?? this.opts.storage.getItem(TOKEN_KEY) ?? undefined;
    this.code = undefined; // single use: a reconnect presents the token
    if (!secret) {
      this.refused();
      return;
    }
    const socket = this.opts.open(this.opts.url);
    this.socket = socket;
    socket.onopen = () => socket.send(JSON.stringify({ auth: secret }));
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onerror = () => {};
    socket.onclose = (ev) => this.closed(socket, ev.code);
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!this.authed) {
      if (msg.auth === 'ok' && typeof msg.token === 'string') {
        this.authed = true;
        this.attempts = 0;
        this.opts.storage.setItem(TOKEN_KEY, msg.token);
        this.setState('open');
        for (const p of this.pending.values()) {
          if (p.sent) continue;
          this.socket?.send(p.frame);
          p.sent = true;
        }
      }
      return;
    }
    if (typeof msg.event === 'string') {
      this.listeners.emit(msg.event, msg.data);
      return;
    }
    if (typeof msg.id !== 'number') return;
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if ('error' in msg) p.reject(new Error(String(msg.error)));
    else p.resolve(msg.result ?? null);
  }

  private closed(socket: SocketLike, code: number): void {
    if (socket !== this.socket) return;
    const wasAuthed = this.authed;
    this.socket = undefined;
    this.authed = false;
    if (!wasAuthed && code === CLOSE_POLICY_VIOLATION) {
      this.opts.storage.removeItem(TOKEN_KEY);
      this.refused();
      return;
    }
    // Calls that were sent are lost with the connection; those not sent yet wait for the next.
    for (const [id, p] of [...this.pending]) {
      if (!p.sent) continue;
      this.pending.delete(id);
      p.reject(new Error(DISCONNECTED));
    }
    this.setState('reconnecting');
    const delay = (this.opts.retryDelay ?? defaultDelay)(this.attempts++);
    (this.opts.setTimer ?? setTimeout)(() => this.connect(), delay);
  }

  private refused(): void {
    this.setState('unauthorized');
    for (const p of this.pending.values()) p.reject(new Error(UNAUTHORIZED));
    this.pending.clear();
  }
}

function defaultDelay(attempt: number): number {
  return Math.min(500 * 2 ** attempt, 5000);
}
