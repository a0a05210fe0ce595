// The desktop window under Xvfb: it starts, loads the page, a call round-trips, an event arrives,
// navigation away is refused (all checked inside by e2e_window_probe), and the screenshot kept as
// build/test-artifacts/window.png shows the page.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { artifacts, buildDir, repo, startPrinting, tempDir } from './helpers.mjs';
import { scripts, textAnswer, toolCall } from './sse.mjs';
import { readPng } from './png.mjs';

test('the window shows the page and talks to the back end', () => {
  const shot = join(artifacts, 'window.png');
  rmSync(shot, { force: true });
  const env = { ...process.env };
  delete env.WEBKIT_DISABLE_DMABUF_RENDERER; // the window chooses for itself
  const r = spawnSync(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1280x800x24', join(buildDir, 'e2e_window_probe'), shot],
    { encoding: 'utf8', timeout: 120000, env },
  );
  assert.equal(r.status, 0, `status ${r.status}\n${r.stdout}\n${r.stderr}`);
  assert.match(r.stdout, /^ok 1024x768 title=Tovi decorated=no$/m);
  assert.ok(existsSync(shot));

  const png = readPng(shot);
  assert.deepEqual([png.width, png.height], [1024, 768]);
  // Not a blank window: the title bar, the menu bar and the start-up error banner are drawn.
  const white = (p) => p.every((v) => v > 245);
  let drawn = 0;
  let red = 0;
  for (let y = 0; y < png.height; y += 2) {
    for (let x = 0; x < png.width; x += 2) {
      const p = png.at(x, y);
      if (!white(p)) drawn++;
      if (p[0] > p[1] + 80 && p[0] > p[2] + 80) red++;
    }
  }
  assert.ok(drawn > 8000, `only ${drawn} sampled pixels are not white`);
  assert.ok(red > 20, `the error banner's text is missing (${red} red pixels)`);
});

// The real application in the window: a prompt, a command approved from its card, the answer;
// screenshots light and dark kept as build/test-artifacts/window-app-{light,dark}.png.
test('the real application in the window: a prompt, an approved command, light and dark', async () => {
  const provider = await startPrinting(join(buildDir, 'provider_server'), [
    ...scripts(toolCall('bash', { command: 'echo window-ok' }), textAnswer('命令已执行，窗口里一切正常。')),
  ]);
  try {
    const baseURL = await provider.next();
    const home = tempDir('tovi-e2e-window-');
    const env = { ...process.env };
    delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
    for (const k of Object.keys(env)) if (/_API_KEY$/.test(k)) delete env[k];
    Object.assign(env, {
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_STATE_HOME: join(home, 'state'),
      TVK_DATA_DIR: join(home, 'data'),
      TVK_LLM_PROVIDER: 'openai',
      TVK_LLM_MODEL: 'gpt-4o',
      TVK_LLM_BASE_URL: baseURL,
      TVK_LLM_API_KEY: 'sk-test',
      http_proxy: '',
      https_proxy: '',
    });
    for (const name of ['window-app-light.png', 'window-app-dark.png']) rmSync(join(artifacts, name), { force: true });
    const r = await new Promise((resolve) => {
      const p = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', join(buildDir, 'e2e_window_app'), artifacts], { env });
      let out = '';
      p.stdout.on('data', (d) => (out += d));
      p.stderr.on('data', (d) => (out += d));
      p.on('exit', (code) => resolve({ code, out }));
    });
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /^ok light dark$/m);
    for (const name of ['window-app-light.png', 'window-app-dark.png']) assert.ok(existsSync(join(artifacts, name)), name);
    // Dark is dark: the menu bar's corner.
    const dark = readPng(join(artifacts, 'window-app-dark.png')).at(20, 200);
    assert.ok(dark.every((v) => v < 80), `dark menu bar ${dark}`);
  } finally {
    await provider.stop();
  }
});

test('a question asked before the page loaded is waiting for it in the active session', async () => {
  // A turn left open by a killed process is continued at start-up; the model asks for a command
  // at once, before the window has loaded its page (e2e_app_window_probe makes sure of that).
  const dir = tempDir('tovi-e2e-window-ask-');
  const ws = join(dir, 'ws');
  mkdirSync(ws);
  const ev = {
    choices: [
      {
        index: 0,
        delta: {
          role: 'assistant',
          tool_calls: [
            {
              index: 0,
              id: 'call_rec',
              type: 'function',
              function: { name: 'bash', arguments: '{"command":"echo approved > asked.txt"}' },
            },
          ],
        },
        finish_reason: 'tool_calls',
      },
    ],
  };
  const ask = join(dir, 'ask.sse');
  writeFileSync(ask, `data: ${JSON.stringify(ev)}\n\ndata: [DONE]\n\n`);
  const provider = await startPrinting(join(buildDir, 'provider_server'), [ask, 'openai-gpt4o-text-usage.sse']);
  try {
    const baseURL = await provider.next();
    const env = { ...process.env };
    delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
    for (const k of Object.keys(env)) if (/^TVK_|_API_KEY$/.test(k)) delete env[k];
    Object.assign(env, {
      HOME: join(dir, 'home'),
      XDG_CONFIG_HOME: join(dir, 'home', 'config'),
      XDG_STATE_HOME: join(dir, 'home', 'state'),
      TVK_DATA_DIR: join(dir, 'data'),
      TVK_WORKSPACE_DIR: ws,
      TVK_LLM_PROVIDER: 'openai',
      TVK_LLM_MODEL: 'gpt-4o',
      TVK_LLM_BASE_URL: baseURL,
      TVK_LLM_API_KEY: 'sk-test',
      http_proxy: '',
      https_proxy: '',
    });
    const r = spawnSync(
      'xvfb-run',
      ['-a', '-s', '-screen 0 1280x800x24', join(buildDir, 'e2e_app_window_probe'), 'call_rec'],
      { encoding: 'utf8', timeout: 150000, env },
    );
    assert.equal(r.status, 0, `status ${r.status}\n${r.stdout}\n${r.stderr}`);
    assert.match(r.stdout, /^ok$/m);
    assert.equal(readFileSync(join(ws, 'asked.txt'), 'utf8'), 'approved\n');
  } finally {
    await provider.stop();
  }
});

// The window's own environment for e2e_window_shell: a fresh home, settings from the environment.
function shellEnv(dir, extra = {}) {
  const env = { ...process.env };
  delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
  // The choosers are GTK's own dialogs here, never a desktop portal's.
  delete env.GTK_USE_PORTAL;
  for (const k of Object.keys(env)) if (/^TVK_|_API_KEY$/.test(k)) delete env[k];
  return Object.assign(env, {
    HOME: join(dir, 'home'),
    XDG_CONFIG_HOME: join(dir, 'home', 'config'),
    XDG_STATE_HOME: join(dir, 'home', 'state'),
    TVK_DATA_DIR: join(dir, 'data'),
    TVK_LLM_PROVIDER: 'openai',
    TVK_LLM_MODEL: 'gpt-4o',
    TVK_LLM_API_KEY: 'sk-window-choosers',
    ...extra,
  });
}

test('the file choosers of the window: export, a cancelled export, import, open a workspace', () => {
  const dir = tempDir('tovi-e2e-choosers-');
  mkdirSync(join(dir, 'ws'));
  const r = spawnSync(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1280x800x24', join(buildDir, 'e2e_window_shell'), 'dialogs', dir],
    { encoding: 'utf8', timeout: 150000, env: shellEnv(dir) },
  );
  assert.equal(r.status, 0, `status ${r.status}\n${r.stdout}\n${r.stderr}`);
  assert.match(r.stdout, /^ok dialogs$/m);
  // What the save chooser was given is the settings file, keys protected, readable by its owner only.
  const exported = readFileSync(join(dir, 'exported.yaml'), 'utf8');
  assert.match(exported, /openai/);
  assert.ok(!exported.includes('sk-window-choosers'), 'the key is written in the clear');
  assert.equal(statSync(join(dir, 'exported.yaml')).mode & 0o777, 0o600);
  // The folder chosen is the workspace from now on.
  const saved = readFileSync(join(dir, 'data', 'config.yaml'), 'utf8');
  assert.ok(saved.includes(join(dir, 'ws')), saved);
});

test('the window widens by 420 px for the file preview and gives the width back', () => {
  // A desktop with a window manager (tests/fixtures/with_desktop.sh, 1600x1000), so that the
  // window can be maximised too.
  const dir = tempDir('tovi-e2e-preview-room-');
  mkdirSync(join(dir, 'ws'));
  writeFileSync(join(dir, 'ws', 'note.txt'), 'hello\n');
  const r = spawnSync(
    join(repo, 'tests', 'fixtures', 'with_desktop.sh'),
    [join(buildDir, 'e2e_window_shell'), 'preview', dir],
    { encoding: 'utf8', timeout: 150000, env: shellEnv(dir, { TVK_WORKSPACE_DIR: join(dir, 'ws') }) },
  );
  assert.equal(r.status, 0, `status ${r.status}\n${r.stdout}\n${r.stderr}`);
  // Default width: 420 more, then back. 1300 wide: only up to 98 % of the 1600 px work area.
  // Maximised: untouched. At x 1000 the wider window would cross the right edge: it moves to
  // 1600 - 1444 while the preview is open, and back to 1000 after.
  assert.match(
    r.stdout,
    /^ok 1024 1444 1024 @\d+ \d+ \d+ \| 1300 1568 1300 @\d+ \d+ \d+ \| maximised (\d+) \1 \1 @\d+ \d+ \d+ \| right edge 1024 1444 1024 @1000 156 1000$/m,
  );
});
