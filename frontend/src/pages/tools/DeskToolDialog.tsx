// One desk tool: its steps, and either its run log or (for configuration management) the export,
// import and clear actions. Closing is refused while a run is in progress.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useRef, useState } from 'react';
import { call, isPreview } from '../../bridge/client';
import { errorText, onDeskToolLog, type DeskTool } from '../settings/api';
import { ConfigManage } from './ConfigManage';

export function DeskToolDialog({
  tool,
  running,
  setRunning,
  onClose,
}: {
  tool: DeskTool;
  running: boolean;
  setRunning: (v: boolean) => void;
  onClose: () => void;
}) {
  const [log, setLog] = useState<string[]>([]);
  const [result, setResult] = useState<{ text: string; error: boolean }>();
  const logRef = useRef<HTMLPreElement>(null);
  const config = tool.id === 'config-manage';

  useEffect(
    () =>
      onDeskToolLog((d) => {
        if (!d || (d.toolId && d.toolId !== tool.id)) return;
        setLog((l) => [...l, d.line]);
      }),
    [tool.id],
  );
  useEffect(() => {
    const el = logRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [log]);

  const run = async () => {
    // The desktop mode is the window; `tovi serve` runs the tool on the machine it serves from,
    // which is the same machine, so only availability is checked there.
    if (isPreview()) {
      setResult({ text: '请在桌面应用中运行此工具。', error: true });
      return;
    }
    if (!tool.available) {
      setResult({ text: tool.unavailableReason || '当前环境不可用', error: true });
      return;
    }
    setLog([]);
    setResult(undefined);
    setRunning(true);
    try {
      await call('RunDeskTool', tool.id);
      setResult({ text: '已完成。', error: false });
    } catch (e) {
      setResult({ text: errorText(e, '运行失败'), error: true });
    } finally {
      setRunning(false);
    }
  };

  return (
    <Dialog.Root open onOpenChange={(v) => !v && !running && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog desk-tool-dialog"
          aria-describedby={undefined}
          onEscapeKeyDown={(e) => running && e.preventDefault()}
          onPointerDownOutside={(e) => running && e.preventDefault()}
        >
          <div className="dialog-head">
            <Dialog.Title>{tool.name}</Dialog.Title>
            <button type="button" className="ghost" disabled={running} onClick={onClose}>
              关闭
            </button>
          </div>
          <p className="muted">{tool.description}</p>
          <h4>{config ? '可执行操作' : '执行步骤'}</h4>
          <ol className="steps">
            {(tool.steps ?? []).map((s) => (
              <li key={s}>{s}</li>
            ))}
          </ol>
          {tool.requiresAdmin && <p className="settings-note">需要管理员权限，运行时可能弹出 UAC。</p>}
          {!tool.available && tool.unavailableReason && <p className="settings-error">{tool.unavailableReason}</p>}
          {config ? (
            tool.available && <ConfigManage />
          ) : (
            <>
              <div className="log-head">
                <strong>运行日志</strong>
                {running && <small className="muted">正在输出…</small>}
              </div>
              <pre ref={logRef} className="run-log" aria-label="运行日志">
                {log.length ? log.join('\n') : '点击「运行」后，进度会显示在这里。'}
              </pre>
              {result && (
                <p role={result.error ? 'alert' : 'status'} className={result.error ? 'settings-error' : 'settings-ok'}>
                  {result.text}
                </p>
              )}
              <div className="dialog-actions">
                <button type="button" className="ghost" disabled={running} onClick={() => setLog([])}>
                  清空日志
                </button>
                <button type="button" className="primary" disabled={running} onClick={() => void run()}>
                  {running ? '运行中…' : '运行'}
                </button>
              </div>
            </>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
