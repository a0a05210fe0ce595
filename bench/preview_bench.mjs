// The file preview, in headless Chromium against the real `tovi serve`: time to first paint of
//   - a 10 MB text file (over the highlighting limit: plain text in a virtual list),
//   - a 50-page PDF (first page drawn on its canvas),
// each from the click in the tree (read through the bridge, decode, render) to the frame after
// the content is in the page; beside the baseline of the same 10 MB text put into a plain <pre>
// in the same page, same run (text already in memory, so the baseline pays no transfer).
// Goal: the 10 MB text opens about as fast as the bare <pre> or faster.
//
// Usage (after scripts/build default tovi, and npm ci in tests/e2e):
//   node bench/preview_bench.mjs [--runs 5] [--mb 10] [--pages 50]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, launchBrowser, startServer, tempDir } from '../tests/e2e/helpers.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? Number(argv[i + 1]) : dflt;
};
const RUNS = opt('runs', 5);
const MB = opt('mb', 10);
const PAGES = opt('pages', 50);

// The text of the file and of the baseline: numbered log lines.
function makeText(bytes) {
  const out = [];
  let n = 0;
  for (let i = 1; n < bytes; i++) {
    const line = `2026-01-01T00:00:00Z INFO line ${String(i).padStart(8, '0')} request handled in ${i % 997} ms path=/api/v1/items/${i}`;
    out.push(line);
    n += line.length + 1;
  }
  return out.join('\n') + '\n';
}

// A plain PDF of `pages` pages of Helvetica text, written by hand (no tool needed at run time).
function makePdf(pages) {
  const objs = [];
  const add = (body) => objs.push(body) && objs.length;
  const catalog = add(null);
  const pagesObj = add(null);
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const kids = [];
  for (let p = 1; p <= pages; p++) {
    let s = 'BT /F1 11 Tf 14 TL 56 780 Td\n';
    s += `/F1 20 Tf (Page ${p} of ${pages}) Tj T* T* /F1 11 Tf\n`;
    for (let l = 0; l < 48; l++) s += `(Line ${l + 1}: the quick brown fox jumps over the lazy dog, page ${p}.) Tj T*\n`;
    s += 'ET\n0.2 0.4 0.8 RG 4 w 40 40 515 762 re S\n';
    const content = add(`<< /Length ${Buffer.byteLength(s)} >>\nstream\n${s}endstream`);
    kids.push(add(`<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`));
  }
  objs[catalog - 1] = `<< /Type /Catalog /Pages ${pagesObj} 0 R >>`;
  objs[pagesObj - 1] = `<< /Type /Pages /Count ${pages} /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] >>`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objs.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

const TEXT = makeText(MB * 1000 * 1000);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const home = tempDir('tovi-bench-preview-');
  const ws = join(home, 'ws');
  mkdirSync(ws);
  writeFileSync(join(ws, 'big.log'), TEXT);
  writeFileSync(join(ws, 'fifty.pdf'), makePdf(PAGES));
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    TVK_DATA_DIR: join(home, 'data'),
  };
  for (const k of Object.keys(process.env)) if (/_API_KEY$/.test(k)) env[k] = '';
  const server = await startServer(['serve'], { program: join(buildDir, 'tovi'), env });
  const browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  try {
    await page.goto(server.url);
    await page.getByText('已连接').waitFor();
    const panel = page.getByRole('region', { name: '工作区' });
    await panel.getByRole('button', { name: '打开工作区' }).first().click();
    const field = panel.getByRole('textbox', { name: '工作区文件夹路径' });
    await field.fill(ws);
    await field.press('Enter');
    await panel.getByRole('tree').getByRole('button', { name: 'big.log' }).waitFor();

    // From the click to the frame after `ready` holds, measured inside the page.
    const open = (name, ready) =>
      page.evaluate(
        async ([name, ready]) => {
          const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
          const button = [...document.querySelectorAll('[role="tree"] button')].find((b) => b.textContent.trim() === name);
          const t0 = performance.now();
          button.click();
          while (!document.querySelector(ready)) await frame();
          await frame();
          await frame();
          return performance.now() - t0;
        },
        [name, ready],
      );
    const close = async () => {
      await page.getByRole('button', { name: '关闭预览' }).click();
      await page.getByRole('region', { name: '文件预览' }).waitFor({ state: 'detached' });
    };
    // The baseline: the same text into a bare <pre>, from the append to the frame after it.
    const pre = () =>
      page.evaluate(async (text) => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        await frame();
        const el = document.createElement('pre');
        el.style.cssText = 'position:fixed;inset:0;overflow:auto;margin:0;background:#fff;z-index:9999';
        const t0 = performance.now();
        el.textContent = text;
        document.body.append(el);
        await frame();
        await frame();
        const t = performance.now() - t0;
        el.remove();
        return t;
      }, TEXT);

    const times = { text: [], pdf: [], pre: [] };
    for (let i = 0; i < RUNS; i++) {
      times.text.push(await open('big.log', '.preview-large-row'));
      await close();
      times.pdf.push(await open('fifty.pdf', 'canvas[data-rendered="true"]'));
      await close();
      times.pre.push(await pre());
    }
    const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
    const fmt = (x) => `${x.toFixed(0)} ms`;
    console.log(`runs: ${RUNS}, text ${MB} MB, PDF ${PAGES} pages (medians)`);
    console.log(`plain <pre> of the text (baseline):  ${fmt(m.pre)}`);
    console.log(`preview of the ${MB} MB text:         ${fmt(m.text)}  ratio ${(m.text / m.pre).toFixed(2)} × baseline`);
    console.log(`preview of the ${PAGES}-page PDF:      ${fmt(m.pdf)}  ratio ${(m.pdf / m.pre).toFixed(2)} × baseline`);
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
