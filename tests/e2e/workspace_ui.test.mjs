// The workspace panel in Chromium against the real `tovi serve`: a folder opened by path (serve
// has no folder dialog), the tree following the disk, and the preview following its file.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, buildDir, launchBrowser, startServer, tempDir } from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

test('open a folder by path, expand, preview, and follow edits and deletion on disk', async () => {
  const home = tempDir('tovi-e2e-wsui-');
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    TVK_DATA_DIR: join(home, 'data'),
  };
  for (const k of Object.keys(process.env)) if (/_API_KEY$/.test(k)) env[k] = '';
  const ws = join(home, 'project');
  mkdirSync(join(ws, 'src'), { recursive: true });
  writeFileSync(join(ws, 'src', 'main.c'), 'int main(void) { return 0; }\n');
  writeFileSync(join(ws, 'notes.txt'), '第一版内容\n');
  writeFileSync(join(ws, 'readme.md'), '# 项目说明\n\n- 一项\n');
  writeFileSync(join(ws, 'page.html'), '<h1>源码</h1><script>window.ran = 1</script>\n');

  const server = await startServer(['serve'], { program: join(buildDir, 'tovi'), env });
  const context = await browser.newContext({ viewport: { width: 1400, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await page.goto(server.url);
    await page.getByText('已连接').waitFor();
    const panel = page.getByRole('region', { name: '工作区' });
    await panel.getByText('未打开工作区').waitFor();
    await panel.getByText('暂无历史记录').waitFor();

    // The folder dialog is not available here: the panel asks for a path instead.
    await panel.getByRole('button', { name: '打开工作区' }).first().click();
    const field = panel.getByRole('textbox', { name: '工作区文件夹路径' });
    assert.match(await field.getAttribute('placeholder'), /文件夹路径/);
    await field.fill(ws);
    await field.press('Enter');

    const tree = panel.getByRole('tree', { name: '文件树' });
    await tree.getByRole('button', { name: 'notes.txt' }).waitFor();
    await panel.getByRole('heading', { name: 'project' }).waitFor();

    // Expanding lists the folder and watches it: a file created there shows up by itself.
    await tree.getByRole('button', { name: 'src' }).click();
    await tree.getByRole('button', { name: 'main.c' }).waitFor();
    writeFileSync(join(ws, 'src', 'added.py'), 'print(1)\n');
    await tree.getByRole('button', { name: 'added.py' }).waitFor({ timeout: 10000 });

    // Markdown renders; HTML stays source.
    await tree.getByRole('button', { name: 'readme.md' }).click();
    const preview = page.getByRole('region', { name: '文件预览' });
    await preview.getByRole('heading', { name: '项目说明' }).waitFor();
    await tree.getByRole('button', { name: 'page.html' }).click();
    await preview.getByText('<script>window.ran = 1</script>').waitFor();
    assert.equal(await page.evaluate(() => window.ran), undefined);

    await tree.getByRole('button', { name: 'notes.txt' }).click();
    await preview.getByText('第一版内容').waitFor();
    await preview.getByText('16 B · text/plain').waitFor();
    await page.screenshot({ path: join(artifacts, 'workspace-preview-light.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: join(artifacts, 'workspace-preview-dark.png') });

    // Edited on disk: the preview refreshes itself.
    writeFileSync(join(ws, 'notes.txt'), '第二版内容，更长一些\n');
    await preview.getByText('第二版内容，更长一些').waitFor({ timeout: 10000 });
    assert.equal(await preview.getByText('第一版内容').count(), 0);

    // Deleted: a notice, and the last content stays.
    rmSync(join(ws, 'notes.txt'));
    await preview.getByText('文件已被删除或移动，请重新打开预览').waitFor({ timeout: 10000 });
    await preview.getByText('第二版内容，更长一些').waitFor();

    await preview.getByRole('button', { name: '关闭预览' }).click();
    await panel.getByRole('button', { name: '关闭工作区' }).click();
    await panel.getByText('未打开工作区').waitFor();
    await panel.getByRole('button', { name: /project/ }).waitFor(); // now among the recent ones
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
  }
});
