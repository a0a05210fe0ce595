// Shared pieces of the end-to-end tests: starting the programs, a raw bridge client, the browser.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
// The build whose programs are tested (scripts/test sets it; build/ otherwise).
export const buildDir = resolve(process.env.TOVI_BUILD_DIR ?? join(repo, 'build'));
export const artifacts = join(repo, 'build', 'test-artifacts');
mkdirSync(artifacts, { recursive: true });

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Starts a program that prints URLs, one a line, on standard output (tovi serve, the test bridge
// server, the provider server). next() waits for the next line.
export async function startPrinting(program, args = [], env = {}) {
  const proc = spawn(program, args, {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  const lines = [];
  const waiters = [];
  createInterface({ input: proc.stdout }).on('line', (line) => {
    const w = waiters.shift();
    if (w) w.resolve(line);
    else lines.push(line);
  });
  const exited = new Promise((res) => proc.on('exit', (code, signal) => res({ code, signal })));
  exited.then(() => {
    for (const w of waiters.splice(0)) w.reject(new Error(`${program} ended: ${stderr}`));
  });
  const next = (ms = 15000) =>
    lines.length
      ? Promise.resolve(lines.shift())
      : new Promise((res, rej) => {
          const t = setTimeout(() => rej(new Error(`no line from ${program}: ${stderr}`)), ms);
          waiters.push({
            resolve: (l) => {
              clearTimeout(t);
              res(l);
            },
            reject: (e) => {
              clearTimeout(t);
              rej(e);
            },
          });
        });
  return {
    proc,
    next,
    exited,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      return exited;
    },
  };
}

// A bridge server (the test one by default) and the parts of its printed URL.
export async function startServer(args = [], { program, env } = {}) {
  const p = await startPrinting(program ?? join(buildDir, 'e2e_bridge_server'), args, env);
  const first = await p.next();
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/#code=([0-9a-f]+)$/.exec(first);
  if (!m) throw new Error(`unexpected URL line ${JSON.stringify(first)}`);
  const port = Number(m[1]);
  return {
    ...p,
    url: first,
    port,
    code: m[2],
    origin: `http://127.0.0.1:${port}`,
    host: `127.0.0.1:${port}`,
    // A fresh URL (the server prints one for each line on its standard input).
    async freshCode() {
      p.proc.stdin.write('\n');
      const line = await p.next();
      return /#code=([0-9a-f]+)$/.exec(line)[1];
    },
  };
}

// A raw WebSocket to the bridge. Resolves once open, or with {refused: status} when the upgrade
// is answered by an HTTP status instead.
export function openSocket(server, { origin = server.origin, host, path = '/bridge' } = {}) {
  // origin null: no Origin header at all.
  const options = { headers: host ? { Host: host } : {}, maxPayload: 200 * 1024 * 1024 };
  if (origin !== null) options.origin = origin;
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}${path}`, options);
  const frames = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const msg = isBinary ? { binary: data } : JSON.parse(data.toString());
    frames.push(msg);
    for (const w of [...waiters]) {
      if (w.match(msg)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(msg);
      }
    }
  });
  const closed = new Promise((res) => ws.on('close', (code, reason) => res({ code, reason: `${reason}` })));
  let nextId = 1;
  const client = {
    ws,
    frames,
    closed,
    send: (obj) => ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)),
    // The next frame that matches, waiting up to ms.
    waitFor(match, ms = 10000) {
      const found = frames.find(match);
      if (found) return Promise.resolve(found);
      return new Promise((res, rej) => {
        const t = setTimeout(() => rej(new Error('no matching frame')), ms);
        waiters.push({
          match,
          resolve: (m) => {
            clearTimeout(t);
            res(m);
          },
        });
      });
    },
    // One call; resolves with the whole reply frame.
    call(op, args = [], ms) {
      const id = nextId++;
      client.send({ id, op, args });
      return client.waitFor((m) => m.id === id, ms);
    },
    async auth(secret) {
      client.send({ auth: secret });
      return Promise.race([client.waitFor((m) => m.auth === 'ok'), closed.then((c) => ({ closed: c }))]);
    },
  };
  return new Promise((res, rej) => {
    ws.on('open', () => res(client));
    ws.on('unexpected-response', (_req, resp) => res({ refused: resp.statusCode }));
    ws.on('error', rej);
  });
}

// A connection that has traded the server's code for its token.
export async function authedSocket(server, secret = server.code) {
  const c = await openSocket(server);
  const r = await c.auth(secret);
  if (r.auth !== 'ok') throw new Error(`not authenticated: ${JSON.stringify(r)}`);
  c.token = r.token;
  return c;
}

// A plain HTTP GET with the given Host header; resolves with {status, headers, body}.
export async function httpGet(server, path, { host = server.host, method = 'GET', body } = {}) {
  const http = await import('node:http');
  return new Promise((res, rej) => {
    const req = http.request(
      { host: '127.0.0.1', port: server.port, path, method, headers: { Host: host } },
      (resp) => {
        let data = '';
        resp.on('data', (d) => (data += d));
        resp.on('end', () => res({ status: resp.statusCode, headers: resp.headers, body: data }));
      },
    );
    req.on('error', rej);
    if (body) req.write(body);
    req.end();
  });
}

// Debian's Chromium, headless, with nothing that would reach outside this machine.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Fails unless every one of ops is bound on the connection's server. A test that needs an
// operation must fail when a binding breaks, never pass by skipping itself. Each probe gives an
// impossible number of arguments, which a bound operation refuses before it runs.
export async function requireBound(client, ops) {
  const missing = [];
  for (const op of ops) {
    const r = await client.call(op, new Array(17).fill(null));
    if (/^unknown operation/.test(r.error ?? '')) missing.push(op);
  }
  if (missing.length) throw new assert.AssertionError({ message: `not bound: ${missing.join(', ')}` });
}

// The environment of a program run on its own home folder: its own data directory and settings,
// and no provider keys, base URLs, proxies or TVK_ overrides from the runner's environment.
export function isolatedEnv(home) {
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'share'),
    XDG_STATE_HOME: join(home, 'state'),
    TVK_DATA_DIR: join(home, 'data'),
    http_proxy: '',
    https_proxy: '',
    HTTP_PROXY: '',
    HTTPS_PROXY: '',
  };
  for (const k of Object.keys(process.env)) if (/_API_KEY$|_BASE_URL$/.test(k) || k.startsWith('TVK_')) env[k] = '';
  env.TVK_DATA_DIR = join(home, 'data');
  return env;
}
