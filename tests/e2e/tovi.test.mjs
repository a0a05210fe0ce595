// The real `tovi serve`: its command line, the page in Chromium, and (once the application binds
// its operations) a prompt answered by the scripted provider, and two instances on one data
// directory.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  authedSocket,
  buildDir,
  launchBrowser,
  repo,
  requireBound,
  sleep,
  startPrinting,
  startServer,
  tempDir,
} from './helpers.mjs';

const tovi = join(buildDir, 'tovi');

// A data directory and settings of its own for each run, and no provider keys from outside.
function isolatedEnv(extra = {}) {
  const home = tempDir('tovi-e2e-home-');
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    TVK_DATA_DIR: join(home, 'data'),
    http_proxy: '',
    https_proxy: '',
    HTTP_PROXY: '',
    HTTPS_PROXY: '',
    ...extra,
  };
  for (const k of Object.keys(process.env)) {
    if (/_API_KEY$/.test(k)) env[k] = '';
  }
  return env;
}

function serve(args = [], env = isolatedEnv()) {
  return startServer(['serve', ...args], { program: tovi, env });
}

// The text the scripted provider streams for a recorded OpenAI answer.
function answerText(fixture) {
  const text = readFileSync(join(repo, 'tests/fixtures/wire', fixture), 'utf8');
  let out = '';
  for (const line of text.split('\n')) {
    if (!line.startsWith('data: ') || line.includes('[DONE]')) continue;
    for (const c of JSON.parse(line.slice(6)).choices ?? []) out += c.delta?.content ?? '';
  }
  return out;
}

// An OpenAI stream in which the model asks for one tool call, written to dir.
function toolCallStream(dir, id, name, args) {
  const ev = {
    choices: [
      {
        index: 0,
        delta: { role: 'assistant', tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: args } }] },
        finish_reason: 'tool_calls',
      },
    ],
  };
  const file = join(dir, `${id}.sse`);
  writeFileSync(file, `data: ${JSON.stringify(ev)}\n\ndata: [DONE]\n\n`);
  return file;
}

test('command line: bad usage is status 2; a port in use fails with "Error: "', async () => {
  for (const args of [['serve', '--port'], ['serve', '--port', 'x'], ['serve', '--port', '70000'], ['serve', '--bogus']]) {
    const r = spawnSync(tovi, args, { encoding: 'utf8', env: { ...process.env, ...isolatedEnv() }, timeout: 30000 });
    assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
  }
  const first = await serve();
  try {
    const r = spawnSync(tovi, ['serve', '--port', String(first.port)], {
      encoding: 'utf8',
      env: { ...process.env, ...isolatedEnv() },
      timeout: 30000,
    });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^Error: listen on 127\.0\.0\.1:\d+: /m);
  } finally {
    await first.stop();
  }
});

test('the command line loads neither GTK nor WebKit nor the desktop layer; without arguments it hands over to the window', () => {
  // The dynamic loader lists what a program would load, and stops there.
  const loaded = (program) =>
    spawnSync(program, [], { encoding: 'utf8', env: { ...process.env, LD_TRACE_LOADED_OBJECTS: '1' } }).stdout;
  const command = loaded(tovi);
  assert.match(command, /libcurl/);
  assert.doesNotMatch(command, /libgtk-3|libwebkit2gtk|libjavascriptcoregtk/);
  // Nor the desktop layer of computer use (a module loaded on first use).
  assert.doesNotMatch(command, /libX11|libXtst|libatspi|libtesseract|liblept/);
  assert.ok(existsSync(join(buildDir, 'tovi-desktop.so')));
  assert.match(loaded(join(buildDir, 'tovi-window')), /libwebkit2gtk/);

  // No display: the window's own program says so.
  const env = { ...process.env, ...isolatedEnv(), DISPLAY: '', WAYLAND_DISPLAY: '' };
  const r = spawnSync(tovi, [], { encoding: 'utf8', env, timeout: 30000 });
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /^Error: cannot open display/m);
});

test('closed standard descriptors are opened on /dev/null before anything else', async () => {
  // A closed descriptor 0 would be taken by the first one the program opens (the main loop's
  // wake-up descriptor), which the standard-input watcher would then read in a busy loop.
  const server = await startServer(['-c', 'exec "$0" serve 0<&- 2>&-', tovi], {
    program: '/bin/sh',
    env: isolatedEnv(),
  });
  try {
    for (const fd of [0, 2]) {
      assert.equal(readlinkSync(`/proc/${server.proc.pid}/fd/${fd}`), '/dev/null', `fd ${fd}`);
    }
    const cpu = () => {
      const f = readFileSync(`/proc/${server.proc.pid}/stat`, 'utf8').split(') ')[1].split(' ');
      return Number(f[11]) + Number(f[12]); // utime + stime, in clock ticks
    };
    const before = cpu();
    await sleep(1000);
    assert.ok(cpu() - before < 30, `${cpu() - before} ticks of CPU in a second of idling`);
    const c = await authedSocket(server);
    assert.equal((await c.call('GetVersion')).result, '1.8.1');
    c.ws.close();
  } finally {
    await server.stop();
  }
});

describe('in the browser', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => browser?.close());

  test('the printed URL opens the page, which shows the version and no start-up error', async () => {
    const server = await serve();
    try {
      const page = await browser.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      await page.goto(server.url);
      await page.getByText('版本 1.8.1').waitFor();
      await page.getByRole('status').getByText('已连接').waitFor();
      assert.equal(await page.getByRole('alert').count(), 0);
      assert.deepEqual(problems, []);
      const code = await server.stop();
      assert.equal(code.code, 0, 'SIGTERM ends serve with status 0');
    } finally {
      await server.stop();
    }
  });

  test('a prompt is answered by the scripted provider, streamed into the page', async () => {
    const fixture = 'openai-gpt4o-text-usage.sse';
    const provider = await startPrinting(join(buildDir, 'provider_server'), [fixture]);
    const baseURL = await provider.next();
    const server = await serve(
      [],
      isolatedEnv({
        TVK_LLM_PROVIDER: 'openai',
        TVK_LLM_MODEL: 'gpt-4o',
        TVK_LLM_BASE_URL: baseURL,
        TVK_LLM_API_KEY: 'sk-test',
      }),
    );
    try {
      const probe = await authedSocket(server);
      await requireBound(probe, ['GetVersion', 'GetInitError', 'GetQueueStatus', 'GetActiveSession', 'SendPrompt']);
      probe.ws.close();
      const page = await browser.newPage();
      await page.goto(`${server.origin}/#code=${await server.freshCode()}`);
      await page.getByRole('status').getByText('已连接').waitFor();
      await page.getByRole('textbox', { name: '任务描述' }).fill('讲个笑话');
      await page.getByRole('button', { name: '发送' }).click();
      await page.locator('[data-message-role="user"]', { hasText: '讲个笑话' }).waitFor();
      const final = page.locator('[data-message-role="assistant"][data-streaming="false"] .markdown');
      await final.waitFor({ timeout: 30000 });
      assert.equal((await final.textContent()).trim(), answerText(fixture).trim());
      await page.getByRole('button', { name: '发送' }).waitFor();
      assert.equal(await page.getByRole('alert').count(), 0);
    } finally {
      await server.stop();
      await provider.stop();
    }
  });
});

test('a client that disconnects mid-turn loses nothing; events keep their order', async () => {
  const fixture = 'openai-gpt4o-text-usage.sse';
  // Small pieces, slowly: the answer is still streaming when the first client goes.
  const provider = await startPrinting(join(buildDir, 'provider_server'), ['--chunk', '24', '--delay-ms', '25', fixture]);
  const baseURL = await provider.next();
  const server = await serve(
    [],
    isolatedEnv({ TVK_LLM_PROVIDER: 'openai', TVK_LLM_MODEL: 'gpt-4o', TVK_LLM_BASE_URL: baseURL, TVK_LLM_API_KEY: 'sk-test' }),
  );
  try {
    const first = await authedSocket(server);
    assert.equal((await first.call('SendPrompt', ['讲个笑话', []])).result, null);
    await first.waitFor((m) => m.event === 'agent:text_delta', 20000);
    first.ws.close();

    const second = await authedSocket(server, await server.freshCode());
    // The queue turns idle after the turn has ended.
    const end = second
      .waitFor((m) => m.event === 'agent:turn_end', 60000)
      .then(() => second.waitFor((m) => m.event === 'agent:queue' && m.data.payload.running === false, 10000));
    const deltas = [];
    second.ws.on('message', (d) => {
      const m = JSON.parse(d.toString());
      if (m.event === 'agent:text_delta') deltas.push(m.data.payload.delta);
    });
    await end;
    const snap = (await second.call('GetActiveSession')).result;
    assert.equal(snap.phase, 'idle');
    assert.deepEqual(
      snap.messages.map((m) => [m.role, m.content]),
      [
        ['user', '讲个笑话'],
        ['assistant', answerText(fixture)],
      ],
    );
    // What the second client saw is the tail of the answer, in order.
    assert.ok(answerText(fixture).endsWith(deltas.join('')));
    second.ws.close();
  } finally {
    await server.stop();
    await provider.stop();
  }
});

test('a second instance on the same data directory reports it and quits', async () => {
  const env = isolatedEnv();
  const first = await serve([], env);
  try {
    const probe = await authedSocket(first);
    await requireBound(probe, ['GetInitError', 'GetActiveSession']);
    probe.ws.close();
    const second = spawnSync(tovi, ['serve'], { encoding: 'utf8', env: { ...process.env, ...env }, timeout: 30000 });
    assert.notEqual(second.status, null, 'the second instance kept running');
    assert.match(second.stdout + second.stderr, /Tovi 已在运行（同一数据目录）/);
    const c = await authedSocket(first, await first.freshCode());
    assert.equal((await c.call('GetInitError')).result, '');
    c.ws.close();
  } finally {
    await first.stop();
  }
});

test('a tool approval that waits reaches a client that connects only after it was asked', async () => {
  const dir = tempDir('tovi-e2e-ask-');
  const ws = join(dir, 'ws');
  mkdirSync(ws);
  const args = '{"command":"echo approved > asked.txt"}';
  const ask = toolCallStream(dir, 'call_ask', 'bash', args);
  const provider = await startPrinting(join(buildDir, 'provider_server'), [ask, 'openai-gpt4o-text-usage.sse']);
  const baseURL = await provider.next();
  const server = await serve(
    [],
    isolatedEnv({
      TVK_LLM_PROVIDER: 'openai',
      TVK_LLM_MODEL: 'gpt-4o',
      TVK_LLM_BASE_URL: baseURL,
      TVK_LLM_API_KEY: 'sk-test',
      TVK_WORKSPACE_DIR: ws,
    }),
  );
  try {
    // The question goes out to the one client there is, which goes away without answering.
    const first = await authedSocket(server);
    await requireBound(first, ['SendPrompt', 'GetActiveSession', 'ResolveToolApproval']);
    assert.equal((await first.call('SendPrompt', ['记下已批准', []])).result, null);
    const asked = await first.waitFor((m) => m.event === 'agent:tool_approval', 30000);
    first.ws.close();
    await first.closed;

    // A page opened now has missed the event; the snapshot it starts from carries the question.
    const later = await authedSocket(server, await server.freshCode());
    const snap = (await later.call('GetActiveSession')).result;
    assert.equal(snap.phase, 'turn');
    assert.deepEqual(snap.pendingApproval, { toolCallId: 'call_ask', name: 'bash', arguments: args });
    assert.deepEqual(snap.pendingApproval, asked.data.payload);
    assert.deepEqual(
      snap.messages.map((m) => [m.role, (m.toolCalls ?? []).map((c) => c.id)]),
      [
        ['user', []],
        ['assistant', ['call_ask']],
      ],
    );

    // Its answer is the one that counts.
    const ended = later.waitFor((m) => m.event === 'agent:turn_end', 30000);
    assert.equal((await later.call('ResolveToolApproval', ['call_ask', true])).result, null);
    await ended;
    assert.equal(readFileSync(join(ws, 'asked.txt'), 'utf8'), 'approved\n');
    const after = (await later.call('GetActiveSession')).result;
    assert.equal('pendingApproval' in after, false);
    assert.deepEqual(
      after.messages.map((m) => m.role),
      ['user', 'assistant', 'tool', 'assistant'],
    );
    later.ws.close();
  } finally {
    await server.stop();
    await provider.stop();
  }
});
