// The loopback bridge's guards and protocol, spoken raw against the test bridge server.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { authedSocket, buildDir, httpGet, openSocket, requireBound, sleep, startServer } from './helpers.mjs';

const POLICY_VIOLATION = 1008;
const TOO_BIG = 1009;
const ABNORMAL = 1006;

describe('guards', () => {
  let server;
  before(async () => {
    server = await startServer(['--code-ttl-ms', '1500', '--auth-timeout-ms', '700']);
  });
  after(() => server.stop());

  test('assets: served by exact path with a strict policy; any other Host is refused', async () => {
    const page = await httpGet(server, '/');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    const csp = page.headers['content-security-policy'];
    for (const part of ["default-src 'self'", "script-src 'self' 'wasm-unsafe-eval';", "object-src 'none'", "frame-ancestors 'none'"]) {
      assert.ok(csp.includes(part), `${part} missing from ${csp}`);
    }
    // Inline style is allowed (formula and diagram layout); script never. WebAssembly may be
    // compiled (the HEIC decoder), which is not JavaScript eval.
    const scriptPolicy = csp.replace(" 'wasm-unsafe-eval'", '');
    assert.ok(!/(script-src|default-src)[^;]*unsafe/.test(scriptPolicy) && !scriptPolicy.includes('unsafe-eval'), csp);
    assert.ok(!/https?:|\*/.test(csp), `no other origin: ${csp}`);
    assert.equal(page.headers['x-content-type-options'], 'nosniff');
    const script = /src="(\/assets\/[^"]+\.js)"/.exec(page.body)[1];
    assert.equal((await httpGet(server, script)).status, 200);
    assert.doesNotMatch(page.body, /<script>(?!<)/, 'no inline script');

    for (const [path, opts, want] of [
      ['/missing.js', {}, 404],
      ['/assets/', {}, 404],
      ['/', { host: `localhost:${server.port}` }, 421],
      ['/', { host: `evil.example:${server.port}` }, 421],
      ['/', { host: '127.0.0.1' }, 421],
      ['/', { host: `127.0.0.1:${server.port + 1}` }, 421],
      ['/', { method: 'POST', body: 'x' }, 405],
    ]) {
      const r = await httpGet(server, path, opts);
      assert.equal(r.status, want, `${opts.method ?? 'GET'} ${path} Host ${opts.host ?? server.host}`);
    }
  });

  test('upgrades from another Origin or Host are refused', async () => {
    for (const [opts, want] of [
      [{ origin: 'http://evil.example' }, 403],
      [{ origin: `http://localhost:${server.port}` }, 403],
      [{ origin: `https://127.0.0.1:${server.port}` }, 403],
      [{ origin: 'null' }, 403],
      [{ origin: null }, 403],
      [{ host: `localhost:${server.port}` }, 421],
    ]) {
      const r = await openSocket(server, opts);
      assert.equal(r.refused, want, JSON.stringify(opts));
    }
  });

  test('nothing is answered before authentication', async () => {
    const cases = [
      ['a call first', { id: 1, op: 'GetVersion', args: [] }],
      ['a wrong secret', { auth: 'f'.repeat(64) }],
      ['an empty secret', { auth: '' }],
      ['not JSON', 'hello'],
    ];
    for (const [name, first] of cases) {
      const c = await openSocket(server);
      c.send(first);
      const closed = await c.closed;
      assert.equal(closed.code, POLICY_VIOLATION, name);
      assert.deepEqual(c.frames, [], name);
    }
    // Saying nothing at all ends the same way, after the time limit.
    const silent = await openSocket(server);
    assert.equal((await silent.closed).code, POLICY_VIOLATION);
  });

  test('the one-time code works once; the token it buys works again and again', async () => {
    const code = await server.freshCode();
    const first = await authedSocket(server, code);
    assert.match(first.token, /^[0-9a-f]{64}$/);
    const again = await openSocket(server);
    assert.equal((await again.auth(code)).closed?.code, POLICY_VIOLATION, 'reused code accepted');
    for (let i = 0; i < 2; i++) {
      const c = await authedSocket(server, first.token);
      assert.equal((await c.call('GetVersion')).result, '1.8.1');
      c.ws.close();
    }
    first.ws.close();
  });

  test('an expired code is refused; a fresh one works', async () => {
    const code = await server.freshCode();
    await sleep(1700);
    const late = await openSocket(server);
    assert.equal((await late.auth(code)).closed?.code, POLICY_VIOLATION);
    const c = await authedSocket(server, await server.freshCode());
    c.ws.close();
  });

  test('a fresh code replaces the one before it', async () => {
    const old = await server.freshCode();
    const fresh = await server.freshCode();
    const c = await openSocket(server);
    assert.equal((await c.auth(old)).closed?.code, POLICY_VIOLATION);
    (await authedSocket(server, fresh)).ws.close();
  });
});

describe('calls and events', () => {
  let server;
  let client;
  before(async () => {
    server = await startServer(['--max-message', String(4 << 20)]);
    client = await authedSocket(server);
  });
  after(() => server.stop());

  test('results and errors', async () => {
    const cases = [
      [{ op: 'GetVersion', args: [] }, { result: '1.8.1' }],
      [{ op: 'GetVersion' }, { result: '1.8.1' }],
      [{ op: 'Add', args: [2, 3] }, { result: 5 }],
      [{ op: 'Echo', args: [{ 中文: ['a', 1, null, true] }] }, { result: { 中文: ['a', 1, null, true] } }],
      [{ op: 'Fail', args: ['harness is busy'] }, { error: 'harness is busy' }],
      [{ op: 'Nope', args: [] }, { error: 'unknown operation "Nope"' }],
      [{ op: 'Add', args: [1] }, { error: 'Add: want 2 arguments, got 1' }],
      [{ op: 'Add', args: ['1', 2] }, { error: 'Add: argument 1: want an integer, got string' }],
      [{ op: 'Add', args: { a: 1 } }, { error: 'Add: arguments must be a list' }],
      [{ op: 7 }, { error: 'bad message: "op" must be an operation name' }],
      [{}, { error: 'bad message: "op" must be an operation name' }],
      [{ op: 'Throw', args: [] }, { error: 'Throw: internal error: boom' }],
      [{ op: 'BadResult', args: [] }, { error: 'BadResult: internal error: the result is not valid JSON' }],
      [{ op: 'Big', args: [5 << 20] }, { error: 'Big: result too large' }],
    ];
    let id = 100;
    for (const [msg, want] of cases) {
      const reply = await (client.send({ id: ++id, ...msg }), client.waitFor((m) => m.id === id));
      assert.deepEqual(reply, { id, ...want }, JSON.stringify(msg));
    }
    // Frames that are no call at all get an answer without an id.
    for (const bad of ['{"id": 3, "op": ', '[1,2]', '"text"']) {
      const before = client.frames.length;
      client.send(bad);
      const reply = await client.waitFor((m) => client.frames.indexOf(m) >= before && m.id === null);
      assert.match(reply.error, /^bad message: /, bad);
    }
    client.ws.send(Buffer.from([1, 2, 3]), { binary: true });
    assert.match((await client.waitFor((m) => m.error?.includes('text frame'))).error, /bad message/);
    // And the connection still works.
    assert.equal((await client.call('Add', [40, 2])).result, 42);
  });

  test('a test that needs an operation the server lacks fails, and does not skip', async () => {
    await requireBound(client, ['GetVersion', 'Add', 'Sleep']);
    await assert.rejects(requireBound(client, ['GetVersion', 'GetActiveSession', 'Nope']), {
      name: 'AssertionError',
      message: 'not bound: GetActiveSession, Nope',
    });
    // The probes ran nothing: a bound operation refuses the argument count first.
    assert.equal((await client.call('Add', [1, 1])).result, 2);
  });

  test('calls run beside each other, off the loop', async () => {
    const start = Date.now();
    const slow = client.call('Sleep', [1500]);
    const quick = await client.call('GetVersion');
    assert.equal(quick.result, '1.8.1');
    assert.ok(Date.now() - start < 1000, 'a sleeping call held up another');
    assert.equal((await slow).result, 1500);
  });

  test('events reach every authenticated client, in order', async () => {
    const other = await authedSocket(server, client.token);
    const outsider = await openSocket(server); // never authenticates
    await client.call('Flood', [200, 10]);
    const want = 200;
    for (const c of [client, other]) {
      await c.waitFor(() => c.frames.filter((m) => m.event === 'test:flood').length === want);
    }
    const data = { 序号: 1, nested: { list: [1, 2] } };
    await client.call('Emit', ['agent:queue', data]);
    for (const c of [client, other]) {
      assert.deepEqual(await c.waitFor((m) => m.event === 'agent:queue'), { event: 'agent:queue', data });
    }
    // A turn's events keep their order.
    const from = client.frames.length;
    await client.call('SendPrompt', ['你好', []]);
    await client.waitFor((m) => client.frames.indexOf(m) >= from && m.event === 'agent:queue' && !m.data.payload.running);
    const turn = client.frames.slice(from).filter((m) => m.event).map((m) => m.event);
    assert.deepEqual(turn, [
      'agent:queue',
      'agent:message_end',
      'agent:text_delta',
      'agent:text_delta',
      'agent:text_delta',
      'agent:message_end',
      'agent:turn_end',
      'agent:queue',
    ]);
    assert.equal(outsider.frames.length, 0, 'an unauthenticated socket got events');
    other.ws.close();
    outsider.ws.close();
  });

  test('a message over the limit closes that connection only', async () => {
    const big = await authedSocket(server, client.token);
    big.send({ id: 1, op: 'Echo', args: ['x'.repeat(5 << 20)] });
    // The server closes with "message too big" at once, while the client is still sending; the
    // close frame may then be lost to the reset and the client sees an abnormal closure instead.
    assert.ok([TOO_BIG, ABNORMAL].includes((await big.closed).code));
    assert.ok(!big.frames.some((m) => 'id' in m), 'the oversized call was answered');
    const near = 'y'.repeat((4 << 20) - 100);
    assert.equal((await client.call('Echo', [near])).result.length, near.length);
  });

  test('a client that goes away mid-call changes nothing for the others', async () => {
    const leaving = await authedSocket(server, client.token);
    leaving.send({ id: 1, op: 'Sleep', args: [300] });
    leaving.ws.terminate();
    await sleep(500);
    assert.equal((await client.call('GetVersion')).result, '1.8.1');
  });
});

test('a client that stops reading is dropped without holding up the rest', async () => {
  const server = await startServer(['--stall-ms', '1000']);
  try {
    const slow = await authedSocket(server);
    const fast = await authedSocket(server, slow.token);
    slow.ws._socket.pause(); // reads nothing from here on
    const count = 300;
    const start = Date.now();
    await fast.call('Flood', [count, 256 << 10]); // 75 MiB in all, far beyond the socket buffers
    await fast.waitFor(() => fast.frames.filter((m) => m.event === 'test:flood').length === count, 30000);
    assert.equal((await fast.call('GetVersion')).result, '1.8.1');
    const waited = Date.now() - start;
    for (let i = 0; i < 100 && !/dropped a client/.test(server.stderr()); i++) await sleep(100);
    assert.match(server.stderr(), /dropped a client that stopped reading/);
    slow.ws._socket.resume();
    const closed = await Promise.race([slow.closed, sleep(10000).then(() => 'open')]);
    assert.notEqual(closed, 'open', 'the slow client is still connected');
    assert.ok(waited < 30000);
  } finally {
    await server.stop();
  }
});

test('a start-up that quits ends the run with its status and prints no URL', () => {
  const r = spawnSync(join(buildDir, 'e2e_bridge_server'), ['--quit-at-startup', '3'], {
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(r.status, 3, r.stderr);
  assert.equal(r.stdout, '');
});

// A bare TCP connection to the server: what it has received, and whether the server closed it.
function rawConnect(server) {
  return new Promise((res, rej) => {
    const sock = net.connect(server.port, '127.0.0.1');
    let received = Buffer.alloc(0);
    const conn = {
      sock,
      received: () => received,
      closed: new Promise((done) => sock.on('close', () => done('closed'))),
      // Whether the server still keeps it open after ms.
      async openAfter(ms) {
        return (await Promise.race([conn.closed, sleep(ms).then(() => 'open')])) === 'open';
      },
    };
    sock.on('data', (d) => (received = Buffer.concat([received, d])));
    sock.on('error', () => {});
    sock.on('connect', () => res(conn));
    sock.on('error', rej);
  });
}

// A WebSocket upgraded by hand, so that a frame can be sent in pieces.
async function rawSocket(server) {
  const conn = await rawConnect(server);
  conn.sock.write(
    `GET /bridge HTTP/1.1\r\nHost: ${server.host}\r\nOrigin: ${server.origin}\r\n` +
      'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n',
  );
  for (let i = 0; i < 100 && !conn.received().includes('\r\n\r\n'); i++) await sleep(20);
  assert.match(conn.received().toString(), /^HTTP\/1\.1 101/);
  conn.head = conn.received().indexOf('\r\n\r\n') + 4;
  // The close code of the server's close frame, or 'none' when the socket ended without one.
  conn.closeCode = async () => {
    await conn.closed;
    const frames = conn.received().subarray(conn.head);
    for (let at = 0; at + 2 <= frames.length; ) {
      const len = frames[at + 1] & 0x7f;
      if ((frames[at] & 0x0f) === 8) return len >= 2 ? frames.readUInt16BE(at + 2) : 'none';
      at += 2 + (len === 126 ? 2 : len === 127 ? 8 : 0) + (len >= 126 ? frames.readUIntBE(at + 2, len === 126 ? 2 : 6) : len);
    }
    return 'none';
  };
  return conn;
}

// The head of a masked text frame announcing n payload bytes.
function frameHead(n) {
  const head = Buffer.alloc(14);
  head[0] = 0x81;
  head[1] = 0x80 | 127;
  head.writeBigUInt64BE(BigInt(n), 2);
  head.writeUInt32BE(0x01020304, 10);
  return head;
}

describe('clients that never authenticate', () => {
  let server;
  before(async () => {
    // The default time limit for authentication: what ends a connection here is not the clock.
    // Under a low soft descriptor limit, as a desktop session often sets.
    const program = join(buildDir, 'e2e_bridge_server');
    server = await startServer(
      ['-c', 'ulimit -Sn 128 && exec "$0" "$@"', program, '--max-connections', '24'],
      { program: '/bin/sh' },
    );
  });
  after(() => server.stop());

  test('a message before authentication holds at most 64 KiB, refused at its header', async () => {
    const raw = await rawSocket(server);
    raw.sock.write(frameHead(1 << 20)); // and never the payload
    // Long before the time limit for authentication; the server may close without a close frame.
    assert.equal(await Promise.race([raw.closed, sleep(3000).then(() => 'open')]), 'closed');
    assert.ok([TOO_BIG, 'none'].includes(await raw.closeCode()));

    const big = await openSocket(server);
    big.send({ auth: 'f'.repeat(70 << 10) });
    assert.ok([TOO_BIG, ABNORMAL].includes((await big.closed).code));

    // The same size once authenticated is just a call.
    const c = await authedSocket(server);
    const text = 'z'.repeat(70 << 10);
    assert.equal((await c.call('Echo', [text])).result, text);
    c.ws.close();
  });

  test('the number of connections is capped: the oldest unauthenticated ones make room', async () => {
    const authed = await authedSocket(server, await server.freshCode());
    const silent = [];
    for (let i = 0; i < 40; i++) silent.push(await rawConnect(server));
    await sleep(500);
    const open = [];
    for (const s of silent) open.push(await s.openAfter(0));
    assert.ok(open.filter(Boolean).length <= 23, `${open.filter(Boolean).length} still open`);
    assert.ok(!open[0] && open[39], JSON.stringify(open));
    // The newest one is served, and so is the authenticated client.
    silent[39].sock.write(`GET /missing HTTP/1.1\r\nHost: ${server.host}\r\n\r\n`);
    for (let i = 0; i < 100 && !silent[39].received().length; i++) await sleep(20);
    assert.match(silent[39].received().toString(), /^HTTP\/1\.1 404/);
    assert.equal((await authed.call('GetVersion')).result, '1.8.1');
    for (const s of silent) s.sock.destroy();
    authed.ws.close();
  });

  test('the soft descriptor limit is raised at start', () => {
    const limits = readFileSync(`/proc/${server.proc.pid}/limits`, 'utf8');
    const [soft, hard] = /Max open files +(\S+) +(\S+)/.exec(limits).slice(1);
    assert.equal(soft, hard);
  });
});

test('connections that do not authenticate are closed after the time limit, requests or not', async () => {
  const server = await startServer(['--auth-timeout-ms', '700']);
  try {
    const silent = await rawConnect(server);
    const keepAlive = await rawConnect(server);
    keepAlive.sock.write(`GET / HTTP/1.1\r\nHost: ${server.host}\r\n\r\n`);
    const upgraded = await rawSocket(server);
    const authed = await authedSocket(server);
    for (const [name, c] of [['silent', silent], ['keep-alive', keepAlive], ['websocket', upgraded]]) {
      assert.equal(await Promise.race([c.closed, sleep(5000).then(() => 'open')]), 'closed', name);
    }
    assert.match(keepAlive.received().toString(), /^HTTP\/1\.1 200/);
    assert.equal((await authed.call('GetVersion')).result, '1.8.1');
    authed.ws.close();
  } finally {
    await server.stop();
  }
});

test('a call is read off the loop: a huge one holds up no other client', async () => {
  const server = await startServer(['--max-message', String(40 << 20)]);
  try {
    const big = await authedSocket(server);
    const other = await authedSocket(server, big.token);
    // Millions of array elements take the parser a good while; the loop must go on meanwhile.
    const huge = `{"id":1,"op":"Add","args":[[${'0,'.repeat(10 << 20)}0],1]}`;
    const order = [];
    const bigReply = big.waitFor((m) => m.id === 1, 120000).then((m) => (order.push('big'), m));
    await new Promise((res) => big.ws.send(huge, res));
    await sleep(100);
    const quick = await other.call('GetVersion', [], 120000);
    order.push('quick');
    assert.equal(quick.result, '1.8.1');
    assert.match((await bigReply).error, /argument 1: want an integer, got list/);
    assert.deepEqual(order, ['quick', 'big']);
    big.ws.close();
    other.ws.close();
  } finally {
    await server.stop();
  }
});
