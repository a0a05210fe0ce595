// The settings dialog, the monitor page and the tools page in Chromium against the real
// `tovi serve` and the scripted provider (which logs every request it gets).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, buildDir, launchBrowser, sleep, startPrinting, startServer, tempDir, isolatedEnv } from './helpers.mjs';

const tovi = join(buildDir, 'tovi');
const openaiKey = 'sk-typed-openai-0123456789';
const deepseekKey = 'sk-typed-deepseek-abcdef';


let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

// tovi serve with a first-run settings file (no key anywhere) and a page on it.
// llm: the settings file's llm section for the provider's base URL; prepare: files to put in the
// data directory first; extraEnv: added to the program's environment.
async function open({ colorScheme = 'light', llm = (base) => `  provider: openai\n  model: gpt-4o\n  base_url: ${base}/oa\n`, prepare, extraEnv = {} } = {}) {
  const home = tempDir('tovi-e2e-pages-');
  const log = join(home, 'requests.jsonl');
  const provider = await startPrinting(join(buildDir, 'provider_server'), ['--log', log, 'openai-gpt4o-text-usage.sse']);
  const base = await provider.next();
  const env = { ...isolatedEnv(home), ...extraEnv };
  mkdirSync(env.TVK_DATA_DIR, { recursive: true, mode: 0o700 });
  writeFileSync(join(env.TVK_DATA_DIR, 'config.yaml'), `llm:\n${llm(base)}`, { mode: 0o600 });
  prepare?.(env.TVK_DATA_DIR);
  const server = await startServer(['serve'], { program: tovi, env });
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 }, colorScheme });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(e.message));
  // Every operation the page calls, in order.
  const ops = [];
  page.on('websocket', (ws) =>
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.op) ops.push(m.op);
      } catch {}
    }),
  );
  await page.goto(server.url);
  await page.getByText('已连接').waitFor();
  const requests = () =>
    existsSync(log)
      ? readFileSync(log, 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l))
      : [];
  return {
    home,
    env,
    base,
    page,
    context,
    problems,
    ops,
    requests,
    async close() {
      await context.close();
      await server.stop();
      await provider.stop();
    },
  };
}

const header = (r, name) => Object.entries(r.headers).find(([k]) => k.toLowerCase() === name)?.[1];
const settings = (page) => page.getByRole('dialog', { name: '设置' });
const openSettings = async (page, section) => {
  await page.getByRole('navigation', { name: '菜单栏' }).getByRole('button', { name: '设置' }).click();
  if (section) await settings(page).getByRole('button', { name: section, exact: true }).click();
};
// A 1×1 PNG.
const DOT_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// Sends the prompt (or what the composer holds) and returns the request it made.
const send = async (s, text) => {
  const before = s.requests().length;
  if (text !== undefined) await s.page.getByRole('textbox', { name: '任务描述' }).fill(text);
  await s.page.getByRole('textbox', { name: '任务描述' }).press('Enter');
  await s.page.getByRole('button', { name: '发送' }).waitFor({ timeout: 20000 });
  for (let i = 0; i < 100 && s.requests().length <= before; i++) await sleep(20);
  return s.requests()[before];
};
const cssVar = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

test('models: save a key, use it, switch provider and back with both keys kept; the monitor after two turns', async () => {
  const s = await open();
  const { page } = s;
  try {
    // First run: no key anywhere. The failed turn's banner leads to the models section, and the
    // prompt with its image is back in the composer to be sent again.
    const box = page.getByRole('textbox', { name: '任务描述' });
    const image = join(s.home, 'dot.png');
    writeFileSync(image, Buffer.from(DOT_PNG, 'base64'));
    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: '添加图片' }).click();
    await (await chooser).setFiles([image]);
    await page.getByRole('img', { name: '附件 1' }).waitFor();
    await box.fill('你好');
    await box.press('Enter');
    await page.getByRole('alert').getByRole('button', { name: '去设置' }).waitFor();
    assert.equal(await box.inputValue(), '你好');
    await page.getByRole('img', { name: '附件 1' }).waitFor();
    await page.screenshot({ path: join(artifacts, 'pages-missing-key-light.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.screenshot({ path: join(artifacts, 'pages-missing-key-dark.png') });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await page.getByRole('alert').getByRole('button', { name: '去设置' }).click();
    const dlg = settings(page);
    await dlg.getByText('当前服务商还没有可用的 API Key').waitFor();
    assert.equal(s.requests().length, 0);
    // Opens on 模型.
    await dlg.getByRole('button', { name: '模型', exact: true }).and(page.locator('[aria-current="page"]')).waitFor();
    const key = dlg.locator('input[type="password"]');
    assert.equal(await key.getAttribute('autocomplete'), 'off');
    assert.equal(await dlg.getByRole('button', { name: '保存' }).isDisabled(), true);
    await key.fill(openaiKey);
    await dlg.getByRole('button', { name: '保存' }).click();
    await dlg.getByText('已保存，可以开始对话了。').waitFor();
    assert.equal(await key.inputValue(), '');
    assert.equal(await key.getAttribute('placeholder'), '已配置，留空不修改');
    await page.screenshot({ path: join(artifacts, 'pages-settings-models-light.png') });
    await page.keyboard.press('Escape');

    // The prompt kept in the composer goes as it is; a turn that succeeds leaves the box empty.
    const first = await send(s);
    assert.equal(first.path, '/oa/chat/completions');
    assert.equal(header(first, 'authorization'), `Bearer ${openaiKey}`);
    const sentUser = JSON.parse(first.body).messages.filter((m) => m.role === 'user').pop();
    assert.ok(JSON.stringify(sentUser).includes('你好') && JSON.stringify(sentUser).includes(DOT_PNG.slice(0, 40)), 'text and image sent again');
    await page.locator('[data-message-role="assistant"]').last().waitFor();
    assert.equal(await box.inputValue(), '');
    assert.equal(await page.getByRole('img', { name: '附件 1' }).count(), 0);

    // Switch to DeepSeek with its own key and address, then back to OpenAI without typing a key.
    await openSettings(page);
    await dlg.getByLabel('AI 服务商').selectOption({ label: 'DeepSeek' });
    assert.equal(await key.inputValue(), '');
    await key.fill(deepseekKey);
    await dlg.getByRole('button', { name: '展开高级选项' }).click();
    await dlg.locator('.advanced input[type="text"]').fill(`${s.base}/ds`);
    await dlg.getByRole('button', { name: '保存' }).click();
    await dlg.getByText('已保存，可以开始对话了。').waitFor();
    await dlg.getByLabel('AI 服务商').selectOption({ label: 'OpenAI' });
    assert.equal(await dlg.locator('.advanced input[type="text"]').inputValue(), `${s.base}/oa`);
    await dlg.getByRole('button', { name: '保存' }).click();
    await dlg.getByText('已保存，可以开始对话了。').waitFor();
    // 放弃 after a change restores the loaded form.
    await dlg.getByLabel('AI 服务商').selectOption({ label: 'DeepSeek' });
    await dlg.getByRole('button', { name: '放弃' }).click();
    assert.equal(await dlg.getByLabel('AI 服务商').inputValue(), 'openai');
    await page.keyboard.press('Escape');

    const second = await send(s, '再来');
    assert.equal(header(second, 'authorization'), `Bearer ${openaiKey}`);
    const file = readFileSync(join(s.env.TVK_DATA_DIR, 'config.yaml'), 'utf8');
    assert.match(file, /deepseek:\n\s+api_key: \S+/, 'the DeepSeek key is still stored');
    assert.ok(!file.includes(deepseekKey) && !file.includes(openaiKey), 'keys are stored protected');
    const stored = JSON.stringify(await page.evaluate(() => ({ ...localStorage, ...sessionStorage })));
    assert.ok(!stored.includes(openaiKey) && !stored.includes(deepseekKey), 'no key in the page storage');

    // The monitor: two requests; polling every 4 s while shown and none after leaving.
    await page.getByRole('button', { name: '监控' }).click();
    const monitor = page.getByRole('region', { name: '监控页' });
    await monitor.getByText('按会话').waitFor();
    const figure = (label) => monitor.locator('.figure', { hasText: label }).locator('.figure-value');
    assert.equal(await figure('请求次数').innerText(), '2');
    assert.notEqual(await figure('输入').innerText(), '0');
    await monitor.getByText('2 次调用').waitFor();
    await page.screenshot({ path: join(artifacts, 'pages-monitor-light.png') });
    const reads = () => s.ops.filter((o) => o === 'GetTokenUsage').length;
    const shown = reads();
    await sleep(4300);
    assert.ok(reads() > shown, 'the monitor reads again while shown');
    await page.getByRole('button', { name: '主页' }).click();
    const left = reads();
    await sleep(4300);
    assert.equal(reads(), left, 'no reads after leaving the monitor');
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('appearance: dark saves at once and survives a reload; system follows the preference; a colour edit turns custom', async () => {
  const s = await open();
  const { page } = s;
  try {
    await openSettings(page, '外观');
    const dlg = settings(page);
    await dlg.getByRole('radio', { name: /深色/ }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.equal(await cssVar(page, '--bg-base'), '#181818');
    for (let i = 0; i < 100 && !readFileSync(join(s.env.TVK_DATA_DIR, 'config.yaml'), 'utf8').match(/mode: "?dark/); i++) await sleep(20);
    assert.match(readFileSync(join(s.env.TVK_DATA_DIR, 'config.yaml'), 'utf8'), /mode: "?dark/);
    await page.screenshot({ path: join(artifacts, 'pages-settings-appearance-dark.png') });
    await page.reload();
    await page.getByText('已连接').waitFor();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');

    await openSettings(page, '外观');
    await dlg.getByRole('radio', { name: /跟随系统/ }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');

    // Editing one colour in light mode switches to custom and previews at once; 保存 writes it.
    await dlg.getByRole('radio', { name: /浅色/ }).click();
    await dlg.getByRole('radio', { name: /自定义/ }).click();
    await dlg.getByRole('textbox', { name: 'BgMenuBar', exact: true }).fill('rgba(10, 20, 30, 0.5)');
    assert.equal(await cssVar(page, '--bg-menu-bar'), 'rgba(10, 20, 30, 0.5)');
    await dlg.getByRole('button', { name: '保存' }).click();
    await dlg.getByText('外观已保存。').waitFor();
    await page.screenshot({ path: join(artifacts, 'pages-settings-appearance-custom.png') });
    await page.reload();
    await page.getByText('已连接').waitFor();
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--bg-menu-bar').trim() === 'rgba(10, 20, 30, 0.5)');
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('tools: a skill from a path, disabled and deleted; memory cleared; export, clear and import the configuration', async () => {
  const s = await open();
  const { page } = s;
  try {
    const skillDir = join(s.home, 'greet');
    mkdirSync(skillDir);
    writeFileSync(join(skillDir, 'SKILL.md'), '---\nname: greet\ndescription: Say hello nicely.\n---\n\nSay hello.\n');

    await page.getByRole('button', { name: '工具' }).click();
    const tools = page.getByRole('region', { name: '工具页' });
    await tools.getByText('已安装技能').waitFor();
    await tools.getByRole('button', { name: '导入 SKILL.md' }).first().click();
    await tools.getByRole('textbox', { name: 'SKILL.md 路径' }).fill(join(skillDir, 'SKILL.md'));
    await tools.getByRole('button', { name: '确定' }).click();
    await tools.getByText('已安装 1 个技能').waitFor();
    await tools.getByText('/greet', { exact: true }).waitFor();
    await page.screenshot({ path: join(artifacts, 'pages-tools-skills-light.png') });
    await tools.getByRole('switch', { name: '启用 /greet' }).click();
    await tools.getByRole('switch', { name: '关闭 /greet' }).waitFor();
    await tools.getByRole('button', { name: '刷新' }).click();
    await tools.getByRole('switch', { name: '关闭 /greet' }).waitFor();
    await tools.getByRole('button', { name: '删除' }).click();
    await tools.getByText('已删除 /greet').waitFor();
    assert.equal(await tools.getByRole('switch', { name: /\/greet/ }).count(), 0);

    // Desk tools: configuration management.
    await tools.getByRole('tab', { name: '工具' }).click();
    await tools.getByRole('button', { name: /配置管理/ }).click();
    const desk = page.getByRole('dialog', { name: '配置管理' });
    await desk.getByText('可执行操作').waitFor();
    await page.screenshot({ path: join(artifacts, 'pages-tools-config-light.png') });
    // The settings as they were, with a dark appearance to tell them apart after the reset.
    await page.evaluate(() => 0);
    const exported = join(s.home, 'exported.yaml');
    await desk.getByRole('button', { name: '导出配置' }).click();
    await desk.getByRole('textbox', { name: '导出到' }).fill(exported);
    await desk.getByRole('button', { name: '确定' }).click();
    await desk.getByText('配置已导出。').waitFor();
    assert.match(readFileSync(exported, 'utf8'), /provider: "?openai/);

    const confirmClear = async (button, question, done) => {
      await desk.getByRole('button', { name: button }).click();
      const ask = page.getByRole('alertdialog', { name: '确认操作' });
      await ask.getByText(question).waitFor();
      await ask.getByRole('button', { name: '确定' }).click();
      await desk.getByText(done).waitFor();
    };
    await confirmClear('清除记忆', '确定清除全部记忆（偏好与 playbook）？', '记忆已清除。');
    await confirmClear('清除配置', '确定清除所有配置并恢复出厂默认？', '配置已清除，已恢复默认。');
    assert.doesNotMatch(readFileSync(join(s.env.TVK_DATA_DIR, 'config.yaml'), 'utf8'), /\/oa/);
    await desk.getByRole('button', { name: '导入配置' }).click();
    await desk.getByRole('textbox', { name: '导入文件' }).fill(exported);
    await desk.getByRole('button', { name: '确定' }).click();
    await desk.getByText('配置已导入并生效。').waitFor();
    assert.match(readFileSync(join(s.env.TVK_DATA_DIR, 'config.yaml'), 'utf8'), /\/oa/);
    await desk.getByRole('button', { name: '关闭' }).click();

    // The memory section after the clear: no playbooks.
    await openSettings(page, '记忆');
    await settings(page).getByText('暂无 Playbook').waitFor();
    await page.screenshot({ path: join(artifacts, 'pages-settings-memory-light.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.screenshot({ path: join(artifacts, 'pages-settings-memory-dark.png') });
    await settings(page).getByRole('button', { name: '安全', exact: true }).click();
    await settings(page).getByRole('switch', { name: '开启全局工具权限' }).click();
    await settings(page).getByRole('switch', { name: '关闭全局工具权限' }).waitFor();
    for (let i = 0; i < 100 && !readFileSync(join(s.env.TVK_DATA_DIR, 'config.yaml'), 'utf8').match(/global_tools: "?true/); i++) await sleep(20);
    assert.match(readFileSync(join(s.env.TVK_DATA_DIR, 'config.yaml'), 'utf8'), /global_tools: "?true/);
    await page.screenshot({ path: join(artifacts, 'pages-settings-security-dark.png') });
    await settings(page).getByRole('button', { name: '高级', exact: true }).click();
    await settings(page).getByText(/^Tovi /).waitFor();
    await settings(page).getByText(s.env.TVK_DATA_DIR).waitFor();
    await page.screenshot({ path: join(artifacts, 'pages-settings-about-dark.png') });
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: '工具' }).click();
    await page.screenshot({ path: join(artifacts, 'pages-tools-skills-dark.png') });
    await page.getByRole('button', { name: '监控' }).click();
    await page.getByText('暂无 Token 数据').waitFor();
    await page.screenshot({ path: join(artifacts, 'pages-monitor-dark.png') });
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('thinking: the level set in the control goes with the request to DeepSeek; other providers disable it', async () => {
  const s = await open({
    llm: (base) => `  provider: deepseek\n  model: deepseek-v4-flash\n  base_url: ${base}/ds\n`,
    extraEnv: { DEEPSEEK_API_KEY: 'sk-deepseek-env-key' },
  });
  const { page } = s;
  try {
    const think = page.getByRole('toolbar', { name: '模型辅助选项' }).getByRole('button', { name: '思考' });
    await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.title === '思考强度' && !b.disabled));
    const body = async (text) => JSON.parse((await send(s, text)).body);

    // Off at first: the request asks for no thinking.
    const off = await body('先不思考');
    assert.deepEqual(off.thinking, { type: 'disabled' });
    assert.equal(off.reasoning_effort, undefined);

    await think.click();
    const slider = page.getByRole('slider', { name: '思考强度' });
    await slider.focus();
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    await page.getByRole('toolbar', { name: '模型辅助选项' }).getByRole('button', { name: '高' }).waitFor();
    const configFile = join(s.env.TVK_DATA_DIR, 'config.yaml');
    for (let i = 0; i < 100 && !/thinking_level: "?high/.test(readFileSync(configFile, 'utf8')); i++) await sleep(20);
    assert.match(readFileSync(configFile, 'utf8'), /thinking_level: "?high/);
    await page.screenshot({ path: join(artifacts, 'pages-thinking-light.png') });
    await page.keyboard.press('Escape');
    const high = await body('认真想想');
    assert.deepEqual(high.thinking, { type: 'enabled' });
    assert.equal(high.reasoning_effort, 'high');
    assert.equal(high.temperature, undefined, 'no temperature while thinking');

    await page.getByRole('toolbar', { name: '模型辅助选项' }).getByRole('button', { name: '高' }).click();
    await slider.focus();
    await page.keyboard.press('ArrowRight');
    await page.getByRole('toolbar', { name: '模型辅助选项' }).getByRole('button', { name: '最强' }).waitFor();
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.screenshot({ path: join(artifacts, 'pages-thinking-dark.png') });
    await page.keyboard.press('Escape');
    assert.equal((await body('全力以赴')).reasoning_effort, 'max');

    // Another provider: the control is disabled within its next read of the settings.
    await openSettings(page);
    const dlg = settings(page);
    await dlg.getByLabel('AI 服务商').selectOption({ label: 'OpenAI' });
    await dlg.locator('input[type="password"]').fill('sk-openai-typed-key');
    await dlg.getByRole('button', { name: '展开高级选项' }).click();
    await dlg.locator('.advanced input[type="text"]').fill(`${s.base}/oa`);
    await dlg.getByRole('button', { name: '保存' }).click();
    await dlg.getByText('已保存，可以开始对话了。').waitFor();
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.title === '仅 DeepSeek 支持思考模式' && b.disabled), null, { timeout: 5000 });
    assert.equal(await think.isDisabled(), true);
    const openaiRequest = await send(s, '换成 OpenAI');
    assert.equal(openaiRequest.path, '/oa/chat/completions');
    const openai = JSON.parse(openaiRequest.body);
    assert.equal(openai.thinking, undefined);
    assert.equal(openai.reasoning_effort, undefined);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('memory: user notes saved and read back after a reload; a playbook viewed and deleted', async () => {
  const playbook = [
    '---',
    'id: deploy-site',
    'version: 2',
    'source: local',
    'enabled: true',
    '---',
    '',
    '# 发布网站',
    '',
    '## 完成标准',
    '- 网站可以访问',
    '- 首页显示新版本',
    '',
    '## 步骤',
    '- 运行 npm run build',
    '',
    '## 指针',
    '- (none yet)',
    '',
    '## 最近成功',
    '- (none yet)',
    '',
  ].join('\n');
  let file;
  const s = await open({
    prepare: (data) => {
      const dir = join(data, 'memory', 'playbooks');
      mkdirSync(dir, { recursive: true });
      file = join(dir, 'deploy-site.md');
      writeFileSync(file, playbook);
    },
  });
  const { page } = s;
  try {
    await openSettings(page, '记忆');
    const dlg = settings(page);
    await dlg.getByText('发布网站', { exact: true }).waitFor();
    await dlg.getByText('/pb:deploy-site · local · v2 · - 网站可以访问 - 首页显示新版本').waitFor();
    await dlg.getByText(file).waitFor();
    await dlg.getByRole('button', { name: '查看' }).click();
    await dlg.getByText('运行 npm run build', { exact: false }).waitFor();
    await dlg.getByRole('button', { name: '收起' }).waitFor();

    const notes = dlg.getByRole('textbox', { name: '用户偏好' });
    const save = dlg.getByRole('button', { name: '保存' });
    assert.equal(await save.isDisabled(), true);
    await notes.fill('- 回答用中文\n- 代码用 TypeScript');
    await save.click();
    await dlg.getByText('用户记忆已保存').waitFor();
    await page.screenshot({ path: join(artifacts, 'pages-settings-memory-notes-light.png') });

    // Deleting asks first; the row goes and so does the file.
    await dlg.getByRole('button', { name: '删除' }).click();
    const ask = page.getByRole('alertdialog', { name: '删除 playbook' });
    await ask.getByText('删除 playbook「发布网站」？此操作不可撤销。').waitFor();
    await ask.getByRole('button', { name: '删除' }).click();
    await dlg.getByText('暂无 Playbook').waitFor();
    assert.equal(existsSync(file), false);

    // After a reload the notes come back from the store.
    await page.reload();
    await page.getByText('已连接').waitFor();
    await openSettings(page, '记忆');
    await page.waitForFunction(() => document.querySelector('textarea[aria-label="用户偏好"]')?.value.includes('代码用 TypeScript'));
    assert.match(await notes.inputValue(), /回答用中文\n- 代码用 TypeScript/);
    await dlg.getByText('暂无 Playbook').waitFor();
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('the browser preview: with no back end the page works on its own and says where the agent is', async () => {
  const server = await startServer(['serve'], { program: tovi, env: isolatedEnv(tempDir('tovi-e2e-preview-')) });
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 }, colorScheme: 'light' });
  try {
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    page.on('pageerror', (e) => problems.push(e.message));
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    // The page without the link's code: no bridge at all.
    await page.goto(`${server.origin}/`);
    await page.getByRole('status').getByText('浏览器预览：未连接后端').waitFor();

    // A prompt is answered by the page itself after 600 ms.
    const box = page.getByRole('textbox', { name: '任务描述' });
    await box.fill('你好');
    const sent = Date.now();
    await box.press('Enter');
    await page.locator('[data-message-role="user"]', { hasText: '你好' }).waitFor();
    assert.equal(await box.inputValue(), '');
    await page.getByRole('button', { name: '停止' }).waitFor();
    const answer = page.locator('[data-message-role="assistant"]', { hasText: '浏览器预览模式' });
    await answer.waitFor();
    assert.ok(Date.now() - sent >= 550, 'answered after about 600 ms');
    assert.match(await answer.innerText(), /桌面应用/);
    await page.getByRole('button', { name: '发送' }).waitFor();
    assert.equal(await page.getByRole('button', { name: '思考' }).isDisabled(), true);
    await page.screenshot({ path: join(artifacts, 'preview-home-light.png') });

    // The settings: memory and saving need the desktop; a theme is kept in the page.
    await openSettings(page, '记忆');
    const dlg = settings(page);
    await dlg.getByText('请在桌面应用中管理记忆').waitFor();
    await dlg.getByRole('button', { name: '模型', exact: true }).click();
    await dlg.getByLabel('AI 服务商').selectOption({ label: 'DeepSeek' });
    await dlg.getByRole('button', { name: '保存' }).click();
    await dlg.getByText('请在桌面应用中保存设置。').waitFor();
    await dlg.getByRole('button', { name: '外观', exact: true }).click();
    await dlg.getByRole('radio', { name: /深色/ }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.keyboard.press('Escape');

    // The tools: nothing to manage or run here.
    await page.getByRole('button', { name: '工具' }).click();
    const tools = page.getByRole('region', { name: '工具页' });
    await tools.getByText('在桌面应用中管理 Skills').waitFor();
    await tools.getByText('浏览器预览无法访问本机技能目录。打开 Tovi 桌面端后，可在此导入 SKILL.md、启用或停用技能。').waitFor();
    await tools.getByRole('tab', { name: '工具' }).click();
    await tools.getByRole('button', { name: /一键环境配置/ }).click();
    const desk = page.getByRole('dialog', { name: '一键环境配置' });
    await desk.getByText('请在桌面应用中运行', { exact: true }).waitFor();
    await desk.getByRole('button', { name: '运行' }).click();
    await desk.getByText('请在桌面应用中运行此工具。').waitFor();
    await page.screenshot({ path: join(artifacts, 'preview-tools-dark.png') });
    await desk.getByRole('button', { name: '关闭' }).click();
    await tools.getByRole('button', { name: /配置管理/ }).click();
    const config = page.getByRole('dialog', { name: '配置管理' });
    await config.getByText('请在桌面应用中运行', { exact: true }).waitFor();
    assert.equal(await config.getByRole('button', { name: '导出配置' }).count(), 0);
    await config.getByRole('button', { name: '关闭' }).click();
    await page.getByRole('button', { name: '监控' }).click();
    await page.getByText('暂无 Token 数据').waitFor();

    // The theme chosen here is the page's own copy: a reload paints it again.
    await page.reload();
    await page.getByRole('status').getByText('浏览器预览：未连接后端').waitFor();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.screenshot({ path: join(artifacts, 'preview-home-dark.png') });
    assert.deepEqual(sockets, [], 'no connection to any back end');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await server.stop();
  }
});
