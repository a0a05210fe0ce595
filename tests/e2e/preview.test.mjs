// The file preview in Chromium against the real `tovi serve`: committed fixture files of every
// kind rendered by their renderers under the page's content security policy, a large text shown
// plain in a virtual list, and an SVG with script that leaves no trace.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifacts, buildDir, launchBrowser, repo, startServer, tempDir } from './helpers.mjs';

const fixtures = join(repo, 'tests', 'fixtures', 'preview');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

test('every kind of file renders in the preview pane, and nothing escapes it', async () => {
  const home = tempDir('tovi-e2e-preview-');
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    TVK_DATA_DIR: join(home, 'data'),
  };
  for (const k of Object.keys(process.env)) if (/_API_KEY$/.test(k)) env[k] = '';
  const ws = join(home, 'files');
  mkdirSync(ws, { recursive: true });
  for (const f of readdirSync(fixtures)) if (f !== 'make.sh') copyFileSync(join(fixtures, f), join(ws, f));
  // A log of 3 MiB: over the highlighting limit, so plain text in a virtual list.
  const lines = [];
  for (let i = 1; i <= 60000; i++) lines.push(`line ${String(i).padStart(6, '0')} ${'x'.repeat(40)}`);
  writeFileSync(join(ws, 'big.log'), lines.join('\n') + '\n');
  for (const name of ['broken.pdf', 'broken.docx', 'broken.xlsx', 'broken.pptx', 'broken.tiff', 'broken.heic']) {
    writeFileSync(join(ws, name), 'not what the name says\n');
  }
  writeFileSync(join(ws, 'legacy.xls'), Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0, 0, 0]));

  const server = await startServer(['serve'], { program: join(buildDir, 'tovi'), env });
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) errors.push(m.text());
  });
  page.on('request', (r) => requests.push(r.url()));
  const shot = async (name) => {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.screenshot({ path: join(artifacts, `preview-${name}-light.png`) });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: join(artifacts, `preview-${name}-dark.png`) });
    await page.emulateMedia({ colorScheme: 'light' });
  };
  try {
    await page.goto(server.url);
    await page.getByText('已连接').waitFor();
    const panel = page.getByRole('region', { name: '工作区' });
    await panel.getByRole('button', { name: '打开工作区' }).first().click();
    const field = panel.getByRole('textbox', { name: '工作区文件夹路径' });
    await field.fill(ws);
    await field.press('Enter');
    const tree = panel.getByRole('tree', { name: '文件树' });
    const preview = page.getByRole('region', { name: '文件预览' });
    // Names that do not fit are cut, with the whole as a tooltip.
    assert.equal(await panel.getByRole('heading', { name: 'files' }).getAttribute('title'), ws);
    const open = async (name) => {
      await tree.getByRole('button', { name, exact: true }).click();
      await preview.getByRole('heading', { name, exact: true }).waitFor();
    };

    await open('slides.pdf');
    const canvas = preview.locator('canvas[data-rendered="true"]').first();
    await canvas.waitFor({ timeout: 20000 });
    // The page was drawn: its pixels are not all one colour.
    const inked = await canvas.evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 4; i < d.length; i += 4) if (d[i] !== d[0] || d[i + 1] !== d[1] || d[i + 2] !== d[2]) return true;
      return false;
    });
    assert.ok(inked, 'the PDF page has ink');
    await preview.getByLabel('第 2 页').waitFor({ state: 'attached' });
    await shot('pdf');

    // A Chinese font that is not embedded: pdf.js reads the predefined CMap from the page's files.
    await open('cjk.pdf');
    await preview.locator('canvas[data-rendered="true"]').first().waitFor({ timeout: 20000 });
    assert.ok(requests.some((u) => u === `${server.origin}/pdfjs/cmaps/UniGB-UCS2-H.bcmap`), 'CMap read');
    await shot('pdf-cjk');

    await open('report.docx');
    assert.equal(await preview.getByRole('heading', { name: 'report.docx' }).getAttribute('title'), 'report.docx');
    await preview.getByText('The docx fixture says hello from page one.').waitFor({ timeout: 20000 });
    await preview.getByText('季度报告').waitFor();
    const link = preview.getByRole('link', { name: '外部链接' });
    assert.equal(await link.getAttribute('href'), 'https://example.com/');
    assert.equal(await link.getAttribute('target'), '_blank');
    await shot('docx');

    // A font name that closes its CSS rule and goes on to hide the app's buttons and regions and
    // to lay an invisible layer over the whole window: the rules reach only the document.
    await open('hostile.docx');
    await preview.getByText('The docx fixture says hello from page one.').waitFor({ timeout: 20000 });
    assert.ok(
      await preview.locator('.preview-docx').evaluate((host) =>
        [...host.shadowRoot.querySelectorAll('style')].some((s) => s.textContent.includes('display:none!important')),
      ),
      'the hostile rule is in the document\'s stylesheet',
    );
    const send = page.getByRole('button', { name: '发送' });
    const openFolder = panel.getByRole('button', { name: '打开工作区' }).first();
    const close = preview.getByRole('button', { name: '关闭预览' });
    for (const [what, el] of [['send', send], ['open folder', openFolder], ['close preview', close], ['tree', tree]]) {
      assert.ok(await el.isVisible(), `${what} visible`);
      // Seen and on top: the point at its middle belongs to it, not to a document laid over it.
      const state = await el.evaluate((node) => {
        const r = node.getBoundingClientRect();
        const hit = document.elementFromPoint(r.x + r.width / 2, r.y + Math.min(r.height / 2, 10));
        const css = getComputedStyle(node);
        return { onTop: node.contains(hit), opacity: css.opacity, shown: css.display !== 'none' };
      });
      assert.deepEqual(state, { onTop: true, opacity: '1', shown: true }, what);
    }
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).display), 'none');
    await shot('docx-hostile');

    await open('sheet.xlsx');
    await preview.getByRole('cell', { name: 'Apples' }).waitFor({ timeout: 20000 });
    await preview.getByRole('cell', { name: '42' }).waitFor();
    await preview.getByRole('cell', { name: '梨子' }).waitFor();
    await shot('xlsx');

    await open('data.csv');
    await preview.getByRole('cell', { name: 'cold, dry' }).waitFor();
    await preview.getByRole('cell', { name: 'says "hi"' }).waitFor();

    await open('slides.pptx');
    await preview.getByText('第一张幻灯片').waitFor({ timeout: 20000 });
    await preview.getByText('Second slide').waitFor();
    const slide2 = preview.getByRole('region', { name: '幻灯片 2' });
    const picture = slide2.locator('img');
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await picture.elementHandle());
    assert.deepEqual(await picture.evaluate((el) => [el.naturalWidth, el.src.slice(0, 5)]), [96, 'blob:']);
    await shot('pptx');

    for (const name of ['photo.tiff', 'photo.heic']) {
      await open(name);
      const img = preview.getByRole('img', { name });
      await img.waitFor({ timeout: 20000 });
      await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
      assert.deepEqual(
        await img.evaluate((el) => [el.naturalWidth, el.naturalHeight, el.src.slice(0, 5)]),
        [96, 64, 'blob:'],
        name,
      );
      await shot(name.replace('.', '-'));
    }

    await open('notes.md');
    await preview.getByRole('heading', { name: '预览说明' }).waitFor();
    await preview.getByRole('cell', { name: 'a' }).waitFor();
    await preview.locator('strong', { hasText: '安全' }).waitFor();
    await shot('markdown');

    await open('script.svg');
    const svg = preview.getByRole('img', { name: 'script.svg' });
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await svg.elementHandle());
    assert.match(await svg.getAttribute('src'), /^blob:/);
    await shot('svg');

    await open('big.log');
    await preview.getByText('line 000001').waitFor({ timeout: 20000 });
    // Only the rows in view are in the page, and none is highlighted.
    const rows = await preview.locator('.preview-large-row').count();
    assert.ok(rows > 10 && rows < 500, `${rows} rows in the page`);
    assert.equal(await preview.locator('.hljs').count(), 0);
    await preview.getByText(`${(statSync(join(ws, 'big.log')).size / 1048576).toFixed(1)} MB · text/plain`).waitFor();
    const scroller = preview.getByRole('document', { name: '大文本' });
    await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await preview.getByText('line 060000').waitFor();
    await shot('large-text');

    // A file its renderer cannot read says so in the pane.
    for (const name of ['broken.pdf', 'broken.docx', 'broken.xlsx', 'broken.pptx', 'broken.tiff', 'broken.heic']) {
      await open(name);
      const alert = preview.getByRole('alert');
      await alert.waitFor({ timeout: 20000 });
      assert.ok((await alert.textContent()).trim().length > 0, name);
    }

    await open('legacy.xls');
    await preview.getByText('此文件类型暂不支持预览').waitFor();
    await preview.getByRole('link', { name: '下载文件' }).waitFor();

    assert.equal(await page.evaluate(() => [window.svgRan, window.mdRan].filter(Boolean).length), 0);
    assert.deepEqual(requests.filter((u) => u.includes('svg-probe')), []);
    assert.deepEqual(requests.filter((u) => !u.startsWith(server.origin) && !u.startsWith('blob:') && !u.startsWith('data:')), []);
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: join(artifacts, 'preview-failure.png') }).catch(() => {});
    throw new Error(`${e.message}\npage errors: ${JSON.stringify(errors)}`, { cause: e });
  } finally {
    await context.close();
    await server.stop();
  }
});
