// Configuration management: export, import and the four clear actions (each confirmed first).
// After the configuration is imported or cleared the appearance is read again and applied.
import { useState } from 'react';
import { call } from '../../bridge/client';
import { errorText, isCancelled, needsPath } from '../settings/api';
import { reloadAppearance } from '../settings/appearance';
import { ConfirmDialog } from '../settings/ConfirmDialog';
import { PathPrompt, type PathAsk } from './PathPrompt';

type Clear = 'ClearConfig' | 'ClearSessions' | 'ClearMemory' | 'ClearSkills';

const CLEARS: { op: Clear; label: string; ask: string; done: string }[] = [
  { op: 'ClearConfig', label: '清除配置', ask: '确定清除所有配置并恢复出厂默认？', done: '配置已清除，已恢复默认。' },
  { op: 'ClearSessions', label: '清除会话', ask: '确定删除全部会话？此操作不可恢复。', done: '全部会话已删除。' },
  { op: 'ClearMemory', label: '清除记忆', ask: '确定清除全部记忆（偏好与 playbook）？', done: '记忆已清除。' },
  { op: 'ClearSkills', label: '清除 Skills', ask: '确定删除全部自定义 Skills？内置 public 技能会保留。', done: '自定义 Skills 已删除。' },
];

export function ConfigManage() {
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<(typeof CLEARS)[number]>();
  const [result, setResult] = useState<{ text: string; error: boolean }>();
  const [ask, setAsk] = useState<PathAsk>();

  const act = async (work: () => Promise<unknown>, done: string, retry?: (path: string) => void, title?: string) => {
    setBusy(true);
    setResult(undefined);
    try {
      await work();
      setAsk(undefined);
      setResult({ text: done, error: false });
    } catch (e) {
      if (retry && needsPath(e)) setAsk({ title: title ?? '文件路径', run: retry });
      else if (!isCancelled(e)) setResult({ text: errorText(e, '操作失败'), error: true });
    } finally {
      setBusy(false);
    }
  };

  const exportConfig = (path?: string) =>
    void act(() => (path === undefined ? call('ExportConfig') : call('ExportConfig', path)), '配置已导出。', exportConfig, '导出到');
  const importConfig = (path?: string) =>
    void act(
      async () => {
        await (path === undefined ? call('ImportConfig') : call('ImportConfig', path));
        await reloadAppearance().catch(() => {});
      },
      '配置已导入并生效。',
      importConfig,
      '导入文件',
    );

  return (
    <div className="config-manage">
      <p className="settings-note">导出文件含本机保护的密钥，换机器导入时 API Key 可能无法解密，需在设置中重新填写。</p>
      <div className="toolbar wrap">
        {CLEARS.map((c) => (
          <button key={c.op} type="button" className="danger-button" disabled={busy} onClick={() => setConfirm(c)}>
            {c.label}
          </button>
        ))}
        <button type="button" className="ghost" disabled={busy} onClick={() => importConfig()}>
          导入配置
        </button>
        <button type="button" className="primary" disabled={busy} onClick={() => exportConfig()}>
          导出配置
        </button>
        {busy && <span className="muted">处理中…</span>}
      </div>
      {ask && <PathPrompt ask={ask} onCancel={() => setAsk(undefined)} />}
      {result && (
        <p role={result.error ? 'alert' : 'status'} className={result.error ? 'settings-error' : 'settings-ok'}>
          {result.text}
        </p>
      )}
      <ConfirmDialog
        open={!!confirm}
        title="确认操作"
        text={confirm?.ask ?? ''}
        action="确定"
        onCancel={() => setConfirm(undefined)}
        onConfirm={() => {
          const c = confirm;
          setConfirm(undefined);
          if (!c) return;
          void act(async () => {
            await call(c.op);
            if (c.op === 'ClearConfig') await reloadAppearance().catch(() => {});
          }, c.done);
        }}
      />
    </div>
  );
}
