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
    await page.locator('#connection', { hasText: '已连接' }).waitFor();
    await page.locator('#version', { hasText: '版本 1.8.1' }).waitFor();
    // The code is gone from the address bar; the token is kept for this tab only.
    assert.equal(new URL(page.url()).hash, '');
    const token = await page.evaluate(() => sessionStorage.getItem('tovi.token'));
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.equal(await page.evaluate(() => localStorage.length), 0);

    await page.fill('#prompt', '打开工作区');
    await page.click('#send');
    const answer = page.locator('.message.assistant');
    await answer.locator('.content', { hasText: '你好，我收到了：打开工作区' }).waitFor();
    await page.locator('.message.assistant[data-streaming="false"]').waitFor();
    assert.equal(await page.locator('.message.user .content').textContent(), '打开工作区');
    await page.locator('#queue', { hasText: '空闲' }).waitFor();
    assert.equal(await page.inputValue('#prompt'), '');
    await page.screenshot({ path: join(artifacts, 'serve-page.png') });

    // An error of a call reaches the page as its text.
    await page.fill('#prompt', '  ');
    assert.equal(await page.isDisabled('#send'), true);

    await page.reload();
    await page.locator('#connection', { hasText: '已连接' }).waitFor();
    await page.locator('#version', { hasText: '版本 1.8.1' }).waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await server.stop();
  }
});

test('the start-up error shows; a used link in a new tab is refused', async () => {
  const server = await startServer(['--init-error', 'open session store: disk full']);
  try {
    const first = await openPage(server.url);
    await first.page.locator('#init-error', { hasText: '启动失败：open session store: disk full' }).waitFor();
    // Another tab has no token, and the code in the link was used by the first.
    const second = await openPage(server.url);
    await second.page.locator('#connection', { hasText: '未获授权' }).waitFor();
    assert.equal(await second.page.locator('#version').textContent(), '');
  } finally {
    await server.stop();
  }
});

test('the server restarting asks the page to reconnect, and a stale token is refused', async () => {
  const server = await startServer();
  const { page } = await openPage(server.url);
  await page.locator('#connection', { hasText: '已连接' }).waitFor();
  await server.stop();
  await page.locator('#connection', { hasText: '正在重连' }).waitFor();
  // A new run on the same port has a new secret: the old token no longer opens it.
  const again = await startServer(['--port', String(server.port)]);
  try {
    await page.locator('#connection', { hasText: '未获授权' }).waitFor({ timeout: 20000 });
  } finally {
    await again.stop();
  }
});
