// The desk tools: a card per tool opening its dialog.
import { useEffect, useState } from 'react';
import { call, isPreview } from '../../bridge/client';
import { errorText, type DeskTool } from '../settings/api';
import { DeskToolDialog } from './DeskToolDialog';
import { fallbackCatalog } from './catalog';

export function DeskToolsTab() {
  const [tools, setTools] = useState<DeskTool[]>();
  const [error, setError] = useState('');
  const [running, setRunning] = useState(false);
  const [open, setOpen] = useState<DeskTool>();
  useEffect(() => {
    if (isPreview()) {
      // Nothing runs in the preview, not even configuration management.
      setTools(fallbackCatalog().map((t) => ({ ...t, available: false, unavailableReason: '请在桌面应用中运行' })));
      return;
    }
    call('ListDeskTools').then(
      (list) => setTools(list ?? []),
      (e) => {
        // A back end without the desk tools still offers configuration management, whose actions
        // are operations of their own.
        if (/^unknown operation/.test(errorText(e, ''))) setTools(fallbackCatalog());
        else setError(errorText(e, '加载工具失败'));
      },
    );
    call('IsDeskToolRunning').then((r) => setRunning(!!r), () => {});
  }, []);

  if (error) {
    return (
      <p role="alert" className="settings-error">
        {error}
      </p>
    );
  }
  if (!tools) return <p className="muted">加载中…</p>;
  if (tools.length === 0) {
    return (
      <div className="empty-state">
        <strong>暂无可用工具</strong>
        <span>桌面端会列出可一键运行的系统工具。当前没有可显示的条目。</span>
      </div>
    );
  }
  return (
    <div className="tab-body">
      <div className="tool-cards">
        {tools.map((t) => (
          <button key={t.id} type="button" className="tool-card-button" onClick={() => setOpen(t)}>
            <strong>{t.name}</strong>
            <small className="muted">{t.description}</small>
          </button>
        ))}
      </div>
      {open && (
        <DeskToolDialog tool={open} running={running} setRunning={setRunning} onClose={() => setOpen(undefined)} />
      )}
    </div>
  );
}
