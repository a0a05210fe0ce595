// The task panel with a long session, in headless Chromium against the real `tovi serve`:
//   - time to show: from navigation to the last message on screen, for a stored session of
//     2,000 messages beside an empty session (welcome shown), same server, same run;
//   - cost of one streamed delta: from the WebSocket frame reaching the page to the text being in
//     the DOM, at the end of the 2,000-message session beside the same on an empty session.
// Goals: long ≤ 2 × empty + 100 ms; one delta < 4 ms.
//
// Usage (after scripts/build default tovi provider_server, and npm ci in tests/e2e):
//   node bench/frontend_bench.mjs [--messages 2000] [--runs 5]
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { authedSocket, buildDir, launchBrowser, startPrinting, startServer, tempDir } from '../tests/e2e/helpers.mjs';
import { textAnswer } from '../tests/e2e/sse.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? Number(argv[i + 1]) : dflt;
};
const MESSAGES = opt('messages', 2000);
const RUNS = opt('runs', 5);
const tovi = join(buildDir, 'tovi');

function env(home, baseURL) {
  const e = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    TVK_DATA_DIR: join(home, 'data'),
    TVK_LLM_PROVIDER: 'openai',
    TVK_LLM_MODEL: 'gpt-4o',
    TVK_LLM_BASE_URL: baseURL,
    TVK_LLM_API_KEY: 'sk-bench',
    http_proxy: '',
    https_proxy: '',
  };
  for (const k of Object.keys(process.env)) if (/_API_KEY$/.test(k)) e[k] = '';
  return e;
}

function file(dir, name, text) {
  const p = join(dir, name);
  writeFileSync(p, text);
  return p;
}

// A realistic answer: paragraphs, a list, a table and a code block.
const ANSWER = textAnswer(
  '好的，这是结果。\n\n- 第一项：说明文字\n- 第二项：`inline code`\n\n| 列 | 值 |\n|---|---|\n| a | 1 |\n\n```ts\nconst x: number = 42;\nconsole.log(x);\n```\n\n以上。',
);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

async function main() {
  const home = tempDir('tovi-bench-fe-');
  const dir = tempDir('tovi-bench-sse-');

  // 1. A session of MESSAGES messages, built by real turns.
  {
    const provider = await startPrinting(join(buildDir, 'provider_server'), ['--chunk', '65536', '--delay-ms', '0', file(dir, 'fast.sse', ANSWER)]);
    const server = await startServer(['serve'], { program: tovi, env: env(home, await provider.next()) });
    const c = await authedSocket(server);
    const t0 = Date.now();
    for (let i = 0; i < MESSAGES / 2; i++) {
      // Idle once the queue says so (the turn's end comes a moment before the harness is idle).
      const idle = c
        .waitFor((m) => m.event === 'agent:turn_end', 60000)
        .then(() => c.waitFor((m) => m.event === 'agent:queue' && m.data.payload.running === false, 60000));
      const r = await c.call("SendPrompt", [`第 ${i} 个问题：请给我一个例子。`, []]);
      if (r.error) throw new Error(r.error);
      await idle;
      c.frames.length = 0;
    }
    process.stderr.write(`built ${MESSAGES} messages in ${((Date.now() - t0) / 1000).toFixed(1)} s\n`);
    c.ws.close();
    await server.stop();
    await provider.stop();
  }

  // 2. The same data directory with a slowly streaming answer for the delta measurements.
  const pieces = Array.from({ length: 120 }, (_, i) => `片段${i} `);
  // About one event per byte chunk, 25 ms apart: deltas arrive one at a time, as from a model.
  const provider = await startPrinting(join(buildDir, 'provider_server'), ['--chunk', '160', '--delay-ms', '25', file(dir, 'slow.sse', textAnswer(pieces))]);
  const server = await startServer(['serve'], { program: tovi, env: env(home, await provider.next()) });
  const browser = await launchBrowser();
  try {
    const c = await authedSocket(server);
    const sessions = (await c.call('ListSessions')).result;
    const long = sessions[0].id;

    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.addInitScript(instrument);
    await page.goto(`${server.origin}/#code=${await server.freshCode()}`);
    await page.getByText('已连接').waitFor();

    // The page's policy forbids evaluating strings, so the condition is a function and its text.
    const ready = (text) =>
      text
        ? [...document.querySelectorAll('[data-message-role="user"]')].some((e) => e.textContent.includes(text))
        : document.body.textContent.includes('Tovi Agent') && document.body.textContent.includes('已连接');
    const showTimes = async (text) => {
      const out = [];
      for (let i = 0; i < RUNS; i++) {
        await page.reload();
        await page.waitForFunction(ready, text, { timeout: 60000, polling: 'raf' });
        out.push(await page.evaluate(() => performance.now()));
      }
      return out;
    };
    const lastText = `第 ${MESSAGES / 2 - 1} 个问题`;

    // Long session bound, then shown on each reload.
    await c.call('LoadSession', [long]);
    const longShow = await showTimes(lastText);
    const longDelta = await deltas(page);

    await c.call('NewSession');
    const emptyShow = await showTimes('');
    await c.call('NewSession');
    await page.reload();
    await page.getByText('Tovi Agent').waitFor();
    const emptyDelta = await deltas(page);

    const ls = median(longShow);
    const es = median(emptyShow);
    const ld = median(longDelta);
    const ed = median(emptyDelta);
    console.log(`messages: ${MESSAGES}, runs: ${RUNS}`);
    console.log(`show: ${MESSAGES}-message session ${ls.toFixed(1)} ms, empty ${es.toFixed(1)} ms, ratio ${(ls / es).toFixed(2)}; goal ≤ 2 × empty + 100 ms = ${(2 * es + 100).toFixed(1)} ms: ${ls <= 2 * es + 100 ? 'met' : 'NOT met'}`);
    console.log(`one delta (frame to DOM): at the end of ${MESSAGES} messages median ${ld.toFixed(2)} ms (p95 ${p95(longDelta).toFixed(2)}), empty session median ${ed.toFixed(2)} ms (p95 ${p95(emptyDelta).toFixed(2)}), ratio ${(ld / ed).toFixed(2)}; goal < 4 ms: ${ld < 4 ? 'met' : 'NOT met'}`);
    console.log(`main-thread time per delta over the whole answer: ${MESSAGES} messages ${longDelta.busyPerDelta.toFixed(2)} ms, empty session ${emptyDelta.busyPerDelta.toFixed(2)} ms`);
    console.log(`load average at the end: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
    c.ws.close();
  } finally {
    await browser.close();
    await server.stop();
    await provider.stop();
  }
}

// Page side: time from each "agent:text_delta" frame reaching the socket to the DOM holding it.
function instrument() {
  const Native = window.WebSocket;
  window.__deltaCosts = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (ev) => {
        if (typeof ev.data !== 'string' || !ev.data.startsWith('{"event":"agent:text_delta"')) return;
        const t0 = performance.now();
        const delta = JSON.parse(ev.data).data.payload.delta;
        const seen = () => {
          const el = [...document.querySelectorAll('[data-message-role="assistant"][data-streaming="true"]')].pop();
          return el && el.textContent.includes(delta.trim());
        };
        const obs = new MutationObserver(() => {
          if (!seen()) return;
          obs.disconnect();
          window.__deltaCosts.push(performance.now() - t0);
        });
        obs.observe(document.body, { subtree: true, childList: true, characterData: true });
      });
    }
  };
}

// Sends a prompt from the page and collects the delta costs of its answer; busy: the page's whole
// main-thread time (script, style, layout, paint, and the test's own polling) over the answer,
// per delta.
async function deltas(page) {
  await page.evaluate(() => (window.__deltaCosts = []));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  await page.getByRole('textbox', { name: '任务描述' }).fill('流式回答');
  const t0 = await taskTime();
  await page.getByRole('textbox', { name: '任务描述' }).press('Enter');
  await page.getByRole('button', { name: '发送' }).waitFor({ timeout: 60000 });
  const busy = ((await taskTime()) - t0) * 1000;
  await cdp.detach();
  const costs = await page.evaluate(() => window.__deltaCosts);
  if (process.env.BENCH_DEBUG) console.error(costs.map((x) => x.toFixed(1)).join(' '));
  // The first pieces carry the mounting of the new bubble; the steady cost is what a delta costs.
  const steady = costs.slice(3);
  steady.busyPerDelta = busy / costs.length;
  return steady;
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
