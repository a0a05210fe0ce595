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
async function open({ colorScheme = 'light' } = {}) {
  const home = tempDir('tovi-e2e-pages-');
  const log = join(home, 'requests.jsonl');
  const provider = await startPrinting(join(buildDir, 'provider_server'), ['--log', log, 'openai-gpt4o-text-usage.sse']);
  const base = await provider.next();
  const env = isolatedEnv(home);
  mkdirSync(env.TVK_DATA_DIR, { recursive: true, mode: 0o700 });
  writeFileSync(join(env.TVK_DATA_DIR, 'config.yaml'), `llm:\n  provider: openai\n  model: gpt-4o\n  base_url: ${base}/oa\n`, { mode: 0o600 });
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
const send = async (s, text) => {
  const before = s.requests().length;
  await s.page.getByRole('textbox', { name: '任务描述' }).fill(text);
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
    // First run: no key anywhere. The failed turn's banner leads to the models section.
    const box = page.getByRole('textbox', { name: '任务描述' });
    await box.fill('你好');
    await box.press('Enter');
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

    const first = await send(s, '你好');
    assert.equal(first.path, '/oa/chat/completions');
    assert.equal(header(first, 'authorization'), `Bearer ${openaiKey}`);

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
