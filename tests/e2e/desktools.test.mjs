// Desk tools over the real `tovi serve` on this platform: the catalogue, and the set-up refused
// before anything is made.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { authedSocket, buildDir, startServer, tempDir } from './helpers.mjs';

test('the catalogue, and the set-up refused without a temporary folder', async () => {
  const home = tempDir('tovi-e2e-desk-');
  const tmp = join(home, 'tmp');
  mkdirSync(tmp);
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    TVK_DATA_DIR: join(home, 'data'),
    TMPDIR: tmp,
  };
  const server = await startServer(['serve'], { program: join(buildDir, 'tovi'), env });
  const c = await authedSocket(server);
  try {
    const list = (await c.call('ListDeskTools')).result;
    assert.deepEqual(
      list.map((t) => [t.id, t.name, t.available, t.unavailableReason, t.requiresAdmin]),
      [
        ['env-setup', '一键环境配置', false, '仅支持 Windows', true],
        ['config-manage', '配置管理', true, undefined, false],
      ],
    );
    assert.equal(list[0].description, '配置 winget 中科大镜像、升级 PowerShell，并修复终端中文乱码（UTF-8）。');
    assert.equal(list[1].steps.length, 5);

    const run = await c.call('RunDeskTool', ['env-setup']);
    assert.equal(run.error, '仅支持 Windows');
    assert.equal((await c.call('RunDeskTool', ['config-manage'])).error, '请使用导出 / 导入 / 清除操作');
    assert.equal((await c.call('RunDeskTool', [''])).error, 'tool id required');
    assert.equal((await c.call('IsDeskToolRunning')).result, false);
    assert.deepEqual(readdirSync(tmp).filter((n) => n.startsWith('tovi-env-setup-')), []);
    assert.equal(c.frames.filter((m) => m.event === 'desktool:log').length, 0);
  } finally {
    c.ws.close();
    await server.stop();
  }
});
