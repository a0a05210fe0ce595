// The real front end in headless Chromium against the loopback bridge with the test table.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, launchBrowser, startServer } from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

// A page that records what the console and the content security policy complain about.
async function openPage(url) {
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(url);
  return { page, problems };
}

test('the printed URL opens the page; a prompt streams its answer; a reload reconnects', async () => {
  const server = await startServer();
  try {
    const { page, problems } = await openPage(server.url);
    await page.getByRole('status').getByText('已连接').waitFor();
    await page.getByText('版本 1.8.1').waitFor();
    // The code is gone from the address bar; the token is kept for this tab only.
    assert.equal(new URL(page.url()).hash, '');
    const token = await page.evaluate(() => sessionStorage.getItem('tovi.token'));
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.equal(await page.evaluate(() => localStorage.length), 0);

    const box = page.getByRole('textbox', { name: '任务描述' });
    await box.fill('打开工作区');
    await page.getByRole('button', { name: '发送' }).click();
    const answer = page.locator('[data-message-role="assistant"]');
    await answer.getByText('你好，我收到了：打开工作区').waitFor();
    await page.locator('[data-message-role="assistant"][data-streaming="false"]').waitFor();
    assert.equal(await page.locator('[data-message-role="user"]').textContent(), '打开工作区');
    await page.getByRole('button', { name: '发送' }).waitFor();
    assert.equal(await box.inputValue(), '');
    await page.screenshot({ path: join(artifacts, 'serve-page.png') });

    // A blank prompt is not sent; the box says why.
    await box.fill('  ');
    await box.press('Enter');
    await page.getByText('请输入内容或添加图片').waitFor();
    assert.equal(await page.locator('[data-message-role="user"]').count(), 1);

    // An error of a call reaches the page as its text (this table has no SendPrompt for it).
    await page.reload();
    await page.getByRole('status').getByText('已连接').waitFor();
    await page.getByText('版本 1.8.1').waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await server.stop();
  }
});

test('the start-up error shows; a used link in a new tab is refused', async () => {
  const server = await startServer(['--init-error', 'open session store: disk full']);
  try {
    const first = await openPage(server.url);
    await first.page.getByRole('alert').getByText('后端初始化失败：open session store: disk full').waitFor();
    const box = first.page.getByRole('textbox', { name: '任务描述' });
    assert.equal(await box.isDisabled(), true);
    assert.equal(await box.getAttribute('placeholder'), '后端未就绪，无法发送任务');
    // Another tab has no token, and the code in the link was used by the first.
    const second = await openPage(server.url);
    await second.page.getByText('未获授权').waitFor();
    assert.equal(await second.page.getByText(/^版本/).count(), 0);
  } finally {
    await server.stop();
  }
});

test('the server restarting asks the page to reconnect, and a stale token is refused', async () => {
  const server = await startServer();
  const { page } = await openPage(server.url);
  await page.getByText('已连接').waitFor();
  await server.stop();
  await page.getByText('连接已断开，正在重连…').waitFor();
  // A new run on the same port has a new secret: the old token no longer opens it.
  const again = await startServer(['--port', String(server.port)]);
  try {
    await page.getByText('未获授权').waitFor({ timeout: 20000 });
  } finally {
    await again.stop();
  }
});
