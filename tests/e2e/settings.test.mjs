// The settings and maintenance operations over the real `tovi serve`, with the scripted provider
// recording every request it gets: masked keys, a switch of provider, the path that stands in for
// a dialog, export, reset and import, and the folder handed to the file manager.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { authedSocket, buildDir, sleep, startPrinting, startServer, tempDir, isolatedEnv } from './helpers.mjs';

const tovi = join(buildDir, 'tovi');
const openaiKey = 'sk-openai-0123456789'; // 20 bytes: shown as its ends
const deepseekKey = 'sk-deepseek-key-abcdef';
const anthropicKey = 'ant-1234'; // 8 bytes: shown as ****
const noDialog = '此模式下无法打开文件对话框，请填写路径';


// A settings file as a user who entered two providers would have it (keys typed in by hand are
// read as they stand and protected at the next save).
function writeSettings(dataDir, base) {
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(dataDir, 'config.yaml'),
    [
      'llm:',
      '  provider: openai',
      '  model: gpt-4o',
      `  base_url: ${base}/oa`,
      `  api_key: ${openaiKey}`,
      '  profiles:',
      '    deepseek:',
      `      api_key: ${deepseekKey}`,
      `      base_url: ${base}/ds`,
      '    anthropic:',
      `      api_key: ${anthropicKey}`,
      `      base_url: ${base}/an`,
      '',
    ].join('\n'),
    { mode: 0o600 },
  );
}

async function setup() {
  const home = tempDir('tovi-e2e-settings-');
  const log = join(home, 'requests.jsonl');
  const provider = await startPrinting(join(buildDir, 'provider_server'), ['--log', log, 'openai-gpt4o-text-usage.sse']);
  const base = await provider.next();
  const env = isolatedEnv(home);
  writeSettings(env.TVK_DATA_DIR, base);
  const server = await startServer(['serve'], { program: tovi, env });
  const c = await authedSocket(server);
  const requests = () =>
    existsSync(log)
      ? readFileSync(log, 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l))
      : [];
  const header = (r, name) => Object.entries(r.headers).find(([k]) => k.toLowerCase() === name)?.[1];
  // One prompt to its end; the request it made.
  const prompt = async (text) => {
    const before = requests().length;
    const ended = c.frames.filter((m) => m.event === 'agent:turn_end').length;
    assert.equal((await c.call('SendPrompt', [text, []])).result, null);
    await c.waitFor((m) => m.event === 'agent:turn_end' && c.frames.filter((f) => f.event === 'agent:turn_end').length > ended, 30000);
    // "turn_end" comes just before the turn lets go of the harness.
    for (let i = 0; i < 500 && (await c.call('GetPhase')).result !== 'idle'; i++) await sleep(10);
    for (let i = 0; i < 100 && requests().length <= before; i++) await sleep(20);
    return requests()[before];
  };
  const ok = async (op, args = []) => {
    const r = await c.call(op, args);
    assert.ok(!('error' in r), `${op}: ${r.error}`);
    return r.result;
  };
  return {
    home,
    env,
    c,
    requests,
    header,
    prompt,
    ok,
    async stop() {
      c.ws.close();
      await server.stop();
      await provider.stop();
    },
  };
}

test('keys are masked, a masked answer keeps them, and a provider switch sends only that provider’s key', async () => {
  const s = await setup();
  try {
    const usage0 = await s.ok('GetTokenUsage');
    assert.equal(usage0.requestCount, 0);
    assert.deepEqual(usage0.sessions, []);

    const cfg = await s.ok('GetConfig');
    assert.equal(cfg.LLM.APIKey, 'sk-o...6789');
    assert.equal(cfg.LLM.Profiles.anthropic.APIKey, '****');
    assert.equal(cfg.LLM.Profiles.deepseek.APIKey, 'sk-d...cdef');
    assert.equal(cfg.LLM.Masked, true);

    await s.ok('SaveLLMConfig', [cfg.LLM]);
    const file = readFileSync(join(s.env.TVK_DATA_DIR, 'config.yaml'), 'utf8');
    assert.ok(!file.includes(openaiKey) && !file.includes(deepseekKey), 'the file holds the keys protected');
    assert.equal((await s.prompt('first')).path, '/oa/chat/completions');
    assert.equal(s.header(s.requests()[0], 'authorization'), `Bearer ${openaiKey}`);

    const usage1 = await s.ok('GetTokenUsage');
    assert.equal(usage1.requestCount, 1);
    assert.ok(usage1.totalInput > 0);

    // The page switches to DeepSeek and leaves the masked key field as GetConfig gave it.
    await s.ok('SaveLLMConfig', [{ ...cfg.LLM, Provider: 'deepseek', Model: 'deepseek-chat', BaseURL: cfg.LLM.Profiles.deepseek.BaseURL }]);
    const req = await s.prompt('second');
    assert.equal(req.path, '/ds/chat/completions');
    assert.equal(s.header(req, 'authorization'), `Bearer ${deepseekKey}`);
    assert.equal(JSON.parse(req.body).model, 'deepseek-chat');

    // Thinking normalised and carried by the very next request.
    await s.ok('SetThinkingLevel', [' HIGH ']);
    assert.equal((await s.ok('GetConfig')).Agent.ThinkingLevel, 'high');
    assert.equal(JSON.parse((await s.prompt('third')).body).thinking.type, 'enabled');
    for (const r of s.requests().slice(1)) {
      assert.ok(!JSON.stringify(r.headers).includes(openaiKey), 'the old key never reaches the new server');
    }
  } finally {
    await s.stop();
  }
});

test('export, reset and import go through a path argument; without one the page is asked for a path', async () => {
  const s = await setup();
  try {
    for (const [op, args] of [
      ['ExportConfig', []],
      ['ImportConfig', ['']],
      ['ImportSkill', [false]],
      ['ImportSkillFolder', [false]],
    ]) {
      assert.equal((await s.c.call(op, args)).error, noDialog, op);
    }
    await s.ok('SaveLLMConfig', [{ Provider: 'deepseek', Model: 'deepseek-chat', BaseURL: '', APIKey: '' }]);
    const exported = join(s.home, 'export', 'tvk-config.yaml');
    const note = await s.ok('ExportConfig', [exported]);
    assert.match(note, /本机/);
    assert.equal(statSync(exported).mode & 0o777, 0o600);

    assert.ok(existsSync(join(s.env.TVK_DATA_DIR, 'config.yaml.bak')));
    await s.ok('ClearConfig');
    await s.c.waitFor((m) => m.event === 'config:replaced' && m.data === null);
    assert.ok(!existsSync(join(s.env.TVK_DATA_DIR, 'config.yaml.bak')));
    let cfg = await s.ok('GetConfig');
    assert.equal(cfg.DataDir, s.env.TVK_DATA_DIR);
    assert.equal(cfg.LLM.Provider, 'openai');
    assert.equal(cfg.LLM.APIKey, '');

    assert.equal(await s.ok('ImportConfig', [exported]), '');
    cfg = await s.ok('GetConfig');
    assert.equal(cfg.LLM.Provider, 'deepseek');
    assert.equal(cfg.LLM.Model, 'deepseek-chat');
    assert.equal(cfg.LLM.APIKey, 'sk-d...cdef');
    const req = await s.prompt('after import');
    assert.equal(req.path, '/ds/chat/completions');
    assert.equal(s.header(req, 'authorization'), `Bearer ${deepseekKey}`);

    // A skill comes in through its path as well.
    const skill = join(s.home, 'skill');
    mkdirSync(skill);
    writeFileSync(join(skill, 'SKILL.md'), '---\nname: tidy\ndescription: keeps things tidy\n---\nbody\n');
    const installed = await s.ok('ImportSkillFolder', [false, skill]);
    assert.deepEqual(installed.map((i) => i.name), ['tidy']);
    await s.ok('ClearSkills');
    await s.c.waitFor((m) => m.event === 'skills:cleared');
    await s.ok('ClearSessions');
    await s.c.waitFor((m) => m.event === 'sessions:cleared');
    assert.deepEqual(await s.ok('ListSessions'), []);
  } finally {
    await s.stop();
  }
});

test('OpenSkillsFolder hands the skills folder to the file manager', async () => {
  const s0 = tempDir('tovi-e2e-fm-');
  // A file manager of our own, registered as the default for folders in this run's XDG dirs.
  const opened = join(s0, 'opened.txt');
  const fm = join(s0, 'fm.sh');
  writeFileSync(fm, `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`);
  chmodSync(fm, 0o755);
  const s = await setup();
  try {
    // setup() has started the server already; the handler files are read when first needed.
    const apps = join(s.env.XDG_DATA_HOME, 'applications');
    mkdirSync(apps, { recursive: true });
    writeFileSync(
      join(apps, 'tovi-test-fm.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test FM\nExec=${fm} %u\nMimeType=inode/directory;\n`,
    );
    mkdirSync(s.env.XDG_CONFIG_HOME, { recursive: true });
    writeFileSync(join(s.env.XDG_CONFIG_HOME, 'mimeapps.list'), '[Default Applications]\ninode/directory=tovi-test-fm.desktop\n');
    await s.ok('OpenSkillsFolder');
    for (let i = 0; i < 200 && !existsSync(opened); i++) await sleep(25);
    // GIO hands a local folder over as its path (or its file URL, for handlers that want one).
    assert.equal(readFileSync(opened, 'utf8').replace(/^file:\/\//, ''), join(s.env.TVK_DATA_DIR, 'skills'));
  } finally {
    await s.stop();
  }
});
