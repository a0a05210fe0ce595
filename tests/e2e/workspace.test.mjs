// The workspace browser over the real `tovi serve`: the folder dialog it cannot show, opening a
// path instead, listing, reading, and a change on disk arriving as an event.
import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { authedSocket, buildDir, startServer, tempDir } from './helpers.mjs';

function isolatedEnv() {
  const home = tempDir('tovi-e2e-ws-');
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    TVK_DATA_DIR: join(home, 'data'),
  };
  for (const k of Object.keys(process.env)) {
    if (/_API_KEY$/.test(k)) env[k] = '';
  }
  return { home, env };
}

test('open a path, list, read, watch and hear about a change on disk', async () => {
  const { home, env } = isolatedEnv();
  const ws = join(home, 'project');
  mkdirSync(join(ws, 'src'), { recursive: true });
  mkdirSync(join(ws, 'node_modules'));
  writeFileSync(join(ws, 'notes.md'), '# 笔记\n');
  const server = await startServer(['serve'], { program: join(buildDir, 'tovi'), env });
  const c = await authedSocket(server);
  try {
    assert.deepEqual(await c.call('OpenWorkspace'), { id: 1, error: '此模式下无法打开文件对话框，请填写路径' });
    const opened = (await c.call('OpenWorkspacePath', [ws])).result;
    assert.equal(opened.path, ws);
    assert.equal(opened.open, true);
    assert.deepEqual(opened.recent, [{ path: ws, name: 'project' }]);

    const entries = (await c.call('ListWorkspaceEntries', [''])).result;
    assert.deepEqual(entries, [
      { name: 'src', path: 'src', isDir: true },
      { name: 'notes.md', path: 'notes.md', isDir: false },
    ]);
    const file = (await c.call('ReadWorkspaceFile', ['notes.md'])).result;
    assert.equal(file.mimeType, 'text/plain');
    assert.equal(Buffer.from(file.content, 'base64').toString('utf8'), '# 笔记\n');
    assert.equal((await c.call('ReadWorkspaceFile', ['../x'])).error, 'path outside workspace: ../x');

    assert.equal((await c.call('WatchWorkspaceFile', ['notes.md'])).result, null);
    assert.equal((await c.call('WatchWorkspaceDir', ['src'])).result, null);
    appendFileSync(join(ws, 'notes.md'), '更多\n');
    const changed = await c.waitFor((m) => m.event === 'workspace:file_changed', 10000);
    assert.equal(changed.data.path, 'notes.md');
    assert.equal(changed.data.exists, true);
    assert.equal(changed.data.size, Buffer.byteLength('# 笔记\n更多\n'));
    writeFileSync(join(ws, 'src', 'main.c'), 'int main;\n');
    const dir = await c.waitFor((m) => m.event === 'workspace:dir_changed', 10000);
    assert.deepEqual(dir.data, { path: 'src' });

    const closed = (await c.call('CloseWorkspace')).result;
    assert.equal(closed.open, false);
    assert.equal(closed.recent.length, 1);
  } finally {
    c.ws.close();
    await server.stop();
  }
});
