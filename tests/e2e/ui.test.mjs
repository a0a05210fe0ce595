// The task panel in Chromium against the real `tovi serve` and the scripted provider: answers
// rendered as Markdown, tool approvals, the queue, Stop, the history, images, a reconnect mid-turn
// and model output that tries to run or open something.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifacts, authedSocket, buildDir, launchBrowser, startPrinting, startServer, tempDir } from './helpers.mjs';
import { scripts, textAnswer, toolCall } from './sse.mjs';
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const tovi = join(buildDir, 'tovi');

function isolatedEnv(extra = {}) {
  const home = tempDir('tovi-e2e-ui-');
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
  for (const k of Object.keys(process.env)) if (/_API_KEY$/.test(k)) env[k] = '';
  return env;
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

// tovi serve behind the provider server answering with the given streams in order (the last one
// answers every request after), and a page on it that records every complaint.
async function open(streams, { chunk = 64, delayMs = 5, viewport = { width: 1100, height: 800 }, colorScheme = 'light' } = {}) {
  const provider = await startPrinting(join(buildDir, 'provider_server'), ['--chunk', String(chunk), '--delay-ms', String(delayMs), ...scripts(...streams)]);
  const baseURL = await provider.next();
  const server = await startServer(['serve'], {
    program: tovi,
    env: isolatedEnv({ TVK_LLM_PROVIDER: 'openai', TVK_LLM_MODEL: 'gpt-4o', TVK_LLM_BASE_URL: baseURL, TVK_LLM_API_KEY: 'sk-test' }),
  });
  const context = await browser.newContext({ viewport, colorScheme });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  await page.goto(server.url);
  await page.getByText('已连接').waitFor();
  return {
    page,
    context,
    server,
    problems,
    async close() {
      await context.close();
      await server.stop();
      await provider.stop();
    },
  };
}

const send = async (page, text) => {
  await page.getByRole('textbox', { name: '任务描述' }).fill(text);
  await page.getByRole('textbox', { name: '任务描述' }).press('Enter');
};
const idle = (page) => page.getByRole('button', { name: '发送' }).waitFor({ timeout: 20000 });
const lastAnswer = (page) => page.locator('[data-message-role="assistant"][data-streaming="false"]').last();

const MARKDOWN = [
  '结果如下：\n\n| 名称 | 数量 |\n|---|---|\n| 苹果 | 3 |\n\n',
  '```js\nconst answer = 42;\n',
  'console.log(answer);\n```\n\n质能方程 $E=mc^2$，以及\n\n$$\\int_0^1 x\\,dx = \\frac12$$\n\n',
  '```mermaid\ngraph TD\n  A[开始] --> B[结束]\n```\n\n[官网](https://example.com/docs)',
];

describe('the task panel', () => {
  test('a prompt streams a Markdown answer with a table, code, math and a diagram', async () => {
    const s = await open([textAnswer(MARKDOWN)], { chunk: 40, delayMs: 50 });
    try {
      const { page } = s;
      await page.getByText('Tovi Agent').waitFor();
      // Shift+Enter breaks the line; Enter sends.
      const box = page.getByRole('textbox', { name: '任务描述' });
      await box.fill('列出');
      await box.press('Shift+Enter');
      await box.type('水果');
      assert.equal(await box.inputValue(), '列出\n水果');
      await box.press('Enter');
      await page.locator('[data-message-role="user"]', { hasText: '列出\n水果' }).waitFor();
      assert.equal(await box.inputValue(), '');
      // While it streams: the stop button, the home item's running label.
      await page.getByRole('button', { name: '停止' }).waitFor();
      await page.getByRole('button', { name: '主页（运行中）' }).waitFor();
      await idle(page);
      const answer = lastAnswer(page);
      await answer.getByRole('cell', { name: '苹果' }).waitFor();
      await answer.locator('code.hljs .hljs-keyword', { hasText: 'const' }).waitFor();
      await answer.getByRole('button', { name: '复制' }).waitFor();
      await answer.locator('.katex').first().waitFor();
      assert.equal(await answer.locator('.katex-display').count(), 1);
      await answer.getByRole('img', { name: '图表' }).waitFor({ timeout: 20000 });
      const link = answer.getByRole('link', { name: '官网' });
      assert.equal(await link.getAttribute('target'), '_blank');
      assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
      await page.getByRole('button', { name: '主页', exact: true }).waitFor();
      // The thinking control is for DeepSeek only.
      const think = page.getByRole('button', { name: '思考' });
      assert.equal(await think.isDisabled(), true);
      assert.equal(await think.getAttribute('title'), '仅 DeepSeek 支持思考模式');
      // The context menu: a reply offers to copy itself; the background offers the session commands.
      await answer.getByRole('cell', { name: '苹果' }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: '复制回复' }).waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.conversation-scroll').click({ button: 'right', position: { x: 5, y: 5 } });
      for (const name of ['新会话', '历史记录', '粘贴到输入框']) await page.getByRole('menuitem', { name }).waitFor();
      await page.keyboard.press('Escape');
      // Elsewhere, with nothing selected, there is no menu at all.
      await page.getByRole('navigation', { name: '菜单栏' }).click({ button: 'right' });
      assert.equal(await page.getByRole('menu').count(), 0);
      await page.screenshot({ path: join(artifacts, 'ui-answer-light.png') });
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg-base').trim());
      assert.equal(bg, '#181818');
      await page.screenshot({ path: join(artifacts, 'ui-answer-dark.png') });
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  test('a bash call waits for approval: 允许 runs it, 拒绝 refuses it', async () => {
    const s = await open([
      toolCall('bash', { command: 'echo tovi-approved' }),
      textAnswer('命令已执行。'),
      toolCall('bash', { command: 'echo never' }),
      textAnswer('好的，不执行。'),
    ]);
    try {
      const { page } = s;
      await send(page, '运行命令');
      const card = page.getByLabel('工具 bash').first();
      await card.getByText('等待批准').waitFor();
      await card.getByText('echo tovi-approved').waitFor();
      await card.getByRole('button', { name: '允许' }).click();
      await card.getByText('完成').waitFor({ timeout: 20000 });
      await card.getByRole('button', { name: '查看输出' }).click();
      await card.getByText('tovi-approved', { exact: false }).last().waitFor();
      await lastAnswer(page).getByText('命令已执行。').waitFor();
      await idle(page);

      await send(page, '再运行一次');
      const second = page.getByLabel('工具 bash').nth(1);
      await second.getByRole('button', { name: '拒绝' }).click();
      await second.locator('.tool-state.error').waitFor({ timeout: 20000 });
      assert.equal(await second.getByRole('button', { name: '允许' }).count(), 0);
      await lastAnswer(page).getByText('好的，不执行。').waitFor();
      await idle(page);
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  test('prompts sent while a turn runs wait in the queue; 执行, 清空队列 and 停止', async () => {
    const long = Array.from({ length: 60 }, (_, i) => `第 ${i} 段。\n\n`);
    const s = await open([textAnswer(long)], { chunk: 30, delayMs: 60 });
    try {
      const { page } = s;
      await send(page, '长任务');
      await page.locator('[data-message-role="assistant"][data-streaming="true"]').waitFor();
      await send(page, '排队一');
      await send(page, '排队二');
      const box = page.getByRole('region', { name: '待处理任务' });
      await box.getByText('待处理任务 2 · 运行中').waitFor();
      await box.getByRole('button', { name: '执行', exact: true }).first().click();
      await box.getByText('待执行', { exact: true }).waitFor();
      await box.getByRole('button', { name: '移除该任务' }).nth(1).click();
      await box.getByText('待处理任务 1 · 运行中').waitFor();
      await box.getByRole('button', { name: '清空队列' }).click();
      await box.waitFor({ state: 'detached' });

      await page.getByRole('button', { name: '停止' }).click();
      await idle(page);
      // Nothing keeps blinking after the turn was stopped.
      await page.locator('[data-streaming="true"]').waitFor({ state: 'detached' });
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  test('a long answer is followed while the view is at the bottom; scrolled up it stays put until 回到底部', async () => {
    const long = Array.from({ length: 80 }, (_, i) => `第 ${i} 段：跟随滚动。\n\n`);
    const s = await open([textAnswer(long)], { chunk: 40, delayMs: 40, viewport: { width: 900, height: 600 } });
    try {
      const { page } = s;
      const scroller = page.getByRole('log', { name: '对话' });
      const gap = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      await send(page, '写长一点');
      const streaming = page.locator('[data-message-role="assistant"][data-streaming="true"]');
      await streaming.getByText('第 20 段', { exact: false }).waitFor();
      assert.ok((await gap()) <= 80, 'following the stream');
      assert.equal(await page.getByRole('button', { name: '回到底部' }).count(), 0);

      // Scrolled up: the view stays where the reader put it while the answer grows.
      await scroller.evaluate((el) => (el.scrollTop = 0));
      await page.getByRole('button', { name: '回到底部' }).waitFor();
      await streaming.getByText('第 40 段', { exact: false }).waitFor();
      assert.equal(await scroller.evaluate((el) => el.scrollTop), 0);

      // 回到底部 goes down and following starts again.
      await page.getByRole('button', { name: '回到底部' }).click();
      await page.getByRole('button', { name: '回到底部' }).waitFor({ state: 'detached' });
      await streaming.getByText('第 60 段', { exact: false }).waitFor();
      assert.ok((await gap()) <= 80, 'following again');
      await idle(page);
      assert.ok((await gap()) <= 80, 'at the end of the answer');
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  test('history: switch, rename, delete, and the busy texts while a turn runs', async () => {
    const s = await open([textAnswer('第一个回答'), textAnswer('第二个回答'), textAnswer(Array.from({ length: 60 }, () => '慢慢地。'))], { delayMs: 30, chunk: 64 });
    try {
      const { page } = s;
      await send(page, '第一个会话');
      await lastAnswer(page).getByText('第一个回答').waitFor();
      await idle(page);
      await page.getByRole('button', { name: '新会话' }).click();
      await page.getByText('Tovi Agent').waitFor();
      await send(page, '第二个会话');
      await lastAnswer(page).getByText('第二个回答').waitFor();
      await idle(page);

      await page.getByRole('button', { name: '历史记录' }).click();
      const dialog = page.getByRole('dialog', { name: '历史会话' });
      await dialog.getByText('2 个会话').waitFor();
      await dialog.getByRole('button', { name: /^第一个会话/ }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('第一个回答').waitFor();
      assert.equal(await page.getByText('第二个回答').count(), 0);

      await page.getByRole('button', { name: '历史记录' }).click();
      await dialog.getByRole('button', { name: '重命名 第一个会话' }).click();
      const field = dialog.getByRole('textbox', { name: '会话标题' });
      await field.fill('x'.repeat(50));
      assert.equal((await field.inputValue()).length, 40);
      await field.fill('改过的标题');
      await field.press('Enter');
      await dialog.getByRole('button', { name: /^改过的标题/ }).waitFor();
      await dialog.getByRole('button', { name: /^改过的标题.*当前会话/ }).waitFor();

      // A turn started from elsewhere while the list is open: switching is refused, renaming and
      // deleting are disabled.
      const other = await authedSocket(s.server, await s.server.freshCode());
      await other.call('SendPrompt', ['慢任务', []]);
      await dialog.locator('button[aria-label="重命名 改过的标题"]:disabled').waitFor();
      assert.equal(await dialog.getByRole('button', { name: '删除 第二个会话' }).isDisabled(), true);
      await dialog.getByRole('button', { name: /^第二个会话/ }).click();
      await dialog.getByText('任务进行中，无法切换到其他会话').waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('button', { name: '历史记录' }).isDisabled(), true);
      assert.equal(await page.getByRole('button', { name: '新会话' }).isDisabled(), true);
      await page.getByText('慢任务').waitFor();
      other.ws.close();
      await idle(page);

      await page.getByRole('button', { name: '历史记录' }).click();
      await dialog.getByRole('button', { name: '删除 第二个会话' }).click();
      const confirm = page.getByRole('alertdialog', { name: '删除会话' });
      await confirm.getByText('删除会话「第二个会话」？此操作不可恢复。').waitFor();
      await confirm.getByRole('button', { name: '删除' }).click();
      await dialog.getByText('1 个会话').waitFor();
      await page.screenshot({ path: join(artifacts, 'ui-history-light.png') });
      await page.keyboard.press('Escape');
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  test('images by the picker and by paste: limits, thumbnails, sent with the prompt', async () => {
    const s = await open([textAnswer('看到了图片。')]);
    try {
      const { page } = s;
      const dir = tempDir('tovi-e2e-img-');
      const files = Array.from({ length: 7 }, (_, i) => {
        const p = join(dir, `p${i}.png`);
        writeFileSync(p, png(2, 2, [200, 30 * i, 60]));
        return p;
      });
      const bmp = join(dir, 'x.bmp');
      writeFileSync(bmp, Buffer.from('BM'));
      const pick = async (list) => {
        const chooser = page.waitForEvent('filechooser');
        await page.getByRole('button', { name: '添加图片' }).click();
        await (await chooser).setFiles(list);
      };
      await pick([bmp]);
      await page.getByText('不支持的图片格式: image/bmp').waitFor();
      await pick(files);
      await page.getByText('最多 6 张图片').waitFor();
      assert.equal(await page.getByRole('button', { name: '移除图片' }).count(), 6);
      await page.getByRole('button', { name: '移除图片' }).first().click();
      assert.equal(await page.getByRole('textbox', { name: '任务描述' }).getAttribute('placeholder'), '添加说明，或直接发送图片…');
      // Paste one more.
      const b64 = png(3, 3, [10, 200, 10]).toString('base64');
      await page.getByRole('textbox', { name: '任务描述' }).evaluate((el, data) => {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([bytes], 'pasted.png', { type: 'image/png' }));
        el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, b64);
      await page.getByRole('img', { name: '附件 6' }).waitFor();
      await send(page, '这些图片');
      const user = page.locator('[data-message-role="user"]');
      await user.getByRole('img', { name: '图片 6' }).waitFor();
      await lastAnswer(page).getByText('看到了图片。').waitFor();
      assert.equal(await page.getByRole('button', { name: '移除图片' }).count(), 0);

      // Nothing to send: the box shakes and says so.
      await page.getByRole('button', { name: '发送' }).click();
      await page.getByText('请输入内容或添加图片').waitFor();
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  test('a question asked before this page loaded: the card waits for it and 允许 answers it', async () => {
    const s = await open([toolCall('bash', { command: 'echo asked-earlier' }), textAnswer('稍后批准的命令已执行。')]);
    try {
      const { page, context } = s;
      await send(page, '运行一个命令');
      await page.getByLabel('工具 bash').first().getByText('等待批准').waitFor();
      // A second page opened while the question waits never saw its event.
      const later = await context.newPage();
      await later.goto(`${s.server.origin}/#code=${await s.server.freshCode()}`);
      const card = later.getByLabel('工具 bash').first();
      await card.getByText('等待批准').waitFor();
      await card.getByText('echo asked-earlier').waitFor();
      await card.getByRole('button', { name: '允许' }).click();
      await card.getByText('完成').waitFor({ timeout: 20000 });
      await lastAnswer(later).getByText('稍后批准的命令已执行。').waitFor();
      await idle(later);
    } finally {
      await s.close();
    }
  });

  test('a connection dropped mid-turn: the page reloads the session and nothing streams for ever', async () => {
    const pieces = Array.from({ length: 30 }, (_, i) => `片段${i}；`);
    const s = await open([textAnswer(pieces)], { chunk: 24, delayMs: 40 });
    try {
      const { page, context } = s;
      // Route the bridge through the test so that its connection can be cut.
      const sockets = [];
      await page.routeWebSocket(/\/bridge$/, (ws) => {
        const server = ws.connectToServer();
        sockets.push({ ws, server });
      });
      await page.reload();
      await page.getByText('已连接').waitFor();
      await send(page, '断线测试');
      await page.locator('[data-message-role="assistant"][data-streaming="true"]').waitFor();
      const [first] = sockets;
      await first.ws.close({ code: 1006 }).catch(() => first.ws.close());
      await first.server.close().catch(() => {});
      await page.getByText('连接已断开，正在重连…').or(page.getByText('已连接')).waitFor();
      await page.getByText('已连接').waitFor({ timeout: 20000 });
      await idle(page);
      await lastAnswer(page).getByText(pieces.join('')).waitFor({ timeout: 20000 });
      await page.locator('[data-streaming="true"]').waitFor({ state: 'detached' });
      assert.ok(sockets.length >= 2, 'the page connected again');
      void context;
    } finally {
      await s.close();
    }
  });
});

// Model output that tries to run script, open links outside http(s)/mailto, or load something.
const HOSTILE = [
  ['raw img onerror', '<img src=x onerror="window.__pwned=1">'],
  ['script element', '<script>window.__pwned=2</script>'],
  ['javascript link', '[点我](javascript:window.__pwned=3)'],
  ['file link', '[文件](file:///etc/passwd)'],
  ['data link', '[数据](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)'],
  ['svg image with script', '![svg](data:image/svg+xml;base64,PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnIG9ubG9hZD0nYWxlcnQoMSknLz4=)'],
  ['inline svg with script', '<svg onload="window.__pwned=4"><script>window.__pwned=5</script></svg>'],
  ['remote image', '![远程](https://example.com/x.png)'],
  ['mermaid click handler', '```mermaid\ngraph TD\n  A[点] --> B\n  click A href "javascript:window.__pwned=6"\n  click B call alert(7)\n```'],
  ['katex href', '$\\href{javascript:window.__pwned=8}{链接}$ 与 $\\url{javascript:alert(9)}$'],
];

test('hostile model output: nothing runs, nothing opens, nothing is fetched', async () => {
  const text = HOSTILE.map(([name, md]) => `### ${name}\n\n${md}\n\n`).join('');
  const s = await open([textAnswer(text)]);
  try {
    const { page, context, server } = s;
    const outside = [];
    page.on('request', (r) => {
      const u = r.url();
      if (!u.startsWith(server.origin) && !u.startsWith('data:') && !u.startsWith('ws://127.0.0.1')) outside.push(u);
    });
    const popups = [];
    context.on('page', (p) => popups.push(p.url()));
    await send(page, '来点危险的');
    await idle(page);
    const answer = lastAnswer(page);
    await answer.getByRole('heading', { name: 'katex href' }).waitFor();
    await answer.getByRole('img', { name: '图表' }).waitFor({ timeout: 20000 });
    await answer.locator('.katex').first().waitFor();
    // Raw HTML shows as text.
    await answer.getByText('<img src=x onerror="window.__pwned=1">').waitFor();
    // Click every link-like text.
    for (const name of ['点我', '文件', '数据', '链接']) {
      const el = answer.getByText(name, { exact: true }).first();
      if (await el.count()) await el.click({ force: true }).catch(() => {});
    }
    const found = await page.evaluate(() => ({
      pwned: window.__pwned ?? null,
      scripts: document.querySelectorAll('.markdown script, .markdown svg script').length,
      handlers: [...document.querySelectorAll('.markdown *')].filter((el) => [...el.attributes].some((a) => a.name.startsWith('on'))).length,
      hrefs: [...document.querySelectorAll('.markdown a')].map((a) => a.getAttribute('href')).filter(Boolean),
      imgs: [...document.querySelectorAll('.markdown img')].map((i) => (i.getAttribute('src') ?? '').slice(0, 40)),
    }));
    assert.equal(found.pwned, null);
    assert.equal(found.scripts, 0);
    assert.equal(found.handlers, 0);
    assert.deepEqual(found.hrefs.filter((h) => !/^(https?:|mailto:)/.test(h)), []);
    assert.deepEqual(found.imgs.filter((src) => src && !src.startsWith('data:image/svg+xml;charset=utf-8,')), []);
    await page.waitForTimeout(300);
    assert.deepEqual(popups, []);
    assert.deepEqual(outside, []);
    assert.deepEqual(s.problems.filter((p) => !/Content Security Policy/.test(p)), []);
    assert.equal(page.url().startsWith(server.origin), true);
  } finally {
    await s.close();
  }
});

// A small PNG of one colour.
function png(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunkOf = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < h; y++) rows.push(Buffer.from([0, ...Array.from({ length: w }, () => [r, g, b]).flat()]));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunkOf('IHDR', ihdr),
    chunkOf('IDAT', deflateSync(Buffer.concat(rows))),
    chunkOf('IEND', Buffer.alloc(0)),
  ]);
}
