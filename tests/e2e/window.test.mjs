// The desktop window under Xvfb: it starts, loads the page, a call round-trips, an event arrives,
// navigation away is refused (all checked inside by e2e_window_probe), and the screenshot kept as
// build/test-artifacts/window.png shows the page.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { artifacts, buildDir } from './helpers.mjs';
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
  // Not a blank window: the title bar, the error banner and the send button are drawn.
  const white = (p) => p.every((v) => v > 245);
  let drawn = 0;
  for (let y = 0; y < png.height; y += 4) {
    for (let x = 0; x < png.width; x += 4) if (!white(png.at(x, y))) drawn++;
  }
  assert.ok(drawn > 2000, `only ${drawn} sampled pixels are not white`);
  const button = png.at(950, 726); // the (disabled, light blue) send button, bottom right
  assert.ok(button[2] > button[0] + 40, `send button colour ${button}`);
});
