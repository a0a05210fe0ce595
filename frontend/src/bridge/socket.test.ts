import { describe, expect, it } from 'vitest';
import { DISCONNECTED, SocketTransport, TOKEN_KEY, UNAUTHORIZED, type SocketLike } from './socket';

class FakeSocket implements SocketLike {
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  sent: unknown[] = [];
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {}
  // What the server does.
  open() {
    this.onopen?.({});
  }
  reply(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
  drop(code: number) {
    this.onclose?.({ code });
  }
}

function setup(code?: string, stored?: string) {
  const store = new Map<string, string>(stored ? [[TOKEN_KEY, stored]] : []);
  const sockets: FakeSocket[] = [];
  const timers: (() => void)[] = [];
  const states: string[] = [];
  const t = new SocketTransport({
    url: 'ws://127.0.0.1:9/bridge',
    code,
    storage: {
      getItem: (k) => store.get(k) ?? null,
      setItem: (k, v) => void store.set(k, v),
      removeItem: (k) => void store.delete(k),
    },
    open: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    setTimer: (fn) => timers.push(fn),
  });
  t.onState((s) => states.push(s));
  const last = () => sockets[sockets.length - 1];
  return { t, store, sockets, timers, states, last };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('SocketTransport', () => {
  it('trades the code for the token, sends waiting calls, and matches replies by id', async () => {
    const { t, store, last, states } = setup('c0de');
    const version = t.call('GetVersion', []);
    const failing = t.call('ApprovePrompt', ['q1']);
    last().open();
    expect(last().sent).toEqual([{ auth: 'c0de' }]);
    last().reply({ auth: 'ok', token: 'tok' });
    expect(store.get(TOKEN_KEY)).toBe('tok');
    expect(states).toEqual(['open']);
    expect(last().sent.slice(1)).toEqual([
      { id: 1, op: 'GetVersion', args: [] },
      { id: 2, op: 'ApprovePrompt', args: ['q1'] },
    ]);
    last().reply({ id: 2, error: 'queued prompt not found' });
    last().reply({ id: 1, result: '1.8.1' });
    await expect(version).resolves.toBe('1.8.1');
    await expect(failing).rejects.toThrow('queued prompt not found');
    // Sent at once from now on; a reply without a result is null.
    const none = t.call('AbortTurn', []);
    expect(last().sent[3]).toEqual({ id: 3, op: 'AbortTurn', args: [] });
    last().reply({ id: 3 });
    await expect(none).resolves.toBeNull();
  });

  it('hands events to their listeners in order; one that throws does not stop the rest', () => {
    const { t, last } = setup('c');
    last().open();
    last().reply({ auth: 'ok', token: 'tok' });
    const got: unknown[] = [];
    t.on('agent:text_delta', () => {
      throw new Error('listener bug');
    });
    const off = t.on('agent:text_delta', (d) => got.push(d));
    t.on('agent:queue', (d) => got.push(['queue', d]));
    const quiet = console.error;
    console.error = () => {};
    try {
      last().reply({ event: 'agent:text_delta', data: { delta: 'a' } });
      last().reply({ event: 'agent:queue', data: { running: true } });
      last().onmessage?.({ data: '{broken' });
      last().reply({ event: 'agent:text_delta', data: { delta: 'b' } });
      off();
      last().reply({ event: 'agent:text_delta', data: { delta: 'c' } });
    } finally {
      console.error = quiet;
    }
    expect(got).toEqual([{ delta: 'a' }, ['queue', { running: true }], { delta: 'b' }]);
  });

  it('reconnects with the token after a drop; calls in flight fail, later ones wait', async () => {
    const { t, last, timers, sockets, states } = setup('c');
    last().open();
    last().reply({ auth: 'ok', token: 'tok' });
    const inFlight = t.call('Sleep', [1000]);
    last().drop(1006);
    await expect(inFlight).rejects.toThrow(DISCONNECTED);
    expect(states).toEqual(['open', 'reconnecting']);
    const waiting = t.call('GetVersion', []);
    timers.shift()!();
    expect(sockets.length).toBe(2);
    last().open();
    expect(last().sent).toEqual([{ auth: 'tok' }]);
    last().reply({ auth: 'ok', token: 'tok' });
    expect(last().sent[1]).toMatchObject({ op: 'GetVersion' });
    last().reply({ id: (last().sent[1] as { id: number }).id, result: '1.8.1' });
    await expect(waiting).resolves.toBe('1.8.1');
    expect(states).toEqual(['open', 'reconnecting', 'open']);
  });

  it('a refused secret ends in "unauthorized" and forgets the token', async () => {
    const { t, last, store, states, timers } = setup(undefined, 'stale');
    const waiting = t.call('GetVersion', []);
    last().open();
    expect(last().sent).toEqual([{ auth: 'stale' }]);
    last().drop(1008);
    await expect(waiting).rejects.toThrow(UNAUTHORIZED);
    expect(store.has(TOKEN_KEY)).toBe(false);
    expect(states).toEqual(['unauthorized']);
    expect(timers).toEqual([]);
    await expect(t.call('GetVersion', [])).rejects.toThrow(UNAUTHORIZED);
  });

  it('without a code or a token there is nothing to try', async () => {
    const { t, sockets } = setup();
    expect(sockets).toEqual([]);
    expect(t.state).toBe('unauthorized');
    await flush();
  });
});
