// Memory: the user notes and the playbooks the agent wrote.
import { useCallback, useEffect, useState } from 'react';
import { call, isPreview, on } from '../../bridge/client';
import { ConfirmDialog } from './ConfirmDialog';
import { errorText, type MemorySnapshot, type Playbook } from './api';

export function playbookLine(p: Playbook): string {
  const criteria = (p.completionCriteria ?? '').replace(/\r?\n/g, ' ').trim();
  return `/pb:${p.id} · ${p.source || 'local'} · v${p.version || 1} · ${criteria || '未设置完成标准（不会自动匹配）'}`;
}

export function MemorySection() {
  const [snap, setSnap] = useState<MemorySnapshot>();
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState('');
  const [notes, setNotes] = useState('');
  const [notice, setNotice] = useState<{ text: string; error: boolean }>();
  const [expanded, setExpanded] = useState<string>();
  const [deleting, setDeleting] = useState<string>();
  const [confirm, setConfirm] = useState<Playbook>();

  const load = useCallback(() => {
    setLoading(true);
    call('GetMemory').then(
      (s) => {
        setSnap(s ?? {});
        setNotes(s?.user ?? '');
        setLoadError('');
        setLoading(false);
      },
      (e) => {
        setLoadError(errorText(e, '加载记忆失败'));
        setLoading(false);
      },
    );
  }, []);

  useEffect(() => {
    if (isPreview()) return;
    load();
    return on('memory:cleared', load);
  }, [load]);

  if (isPreview()) {
    return (
      <div className="empty-state">
        <strong>请在桌面应用中管理记忆</strong>
      </div>
    );
  }
  if (loading && !snap) {
    return (
      <div className="empty-state">
        <strong>加载中</strong>
        <span>正在读取本地记忆</span>
      </div>
    );
  }
  if (loadError && !snap) {
    return (
      <div className="empty-state">
        <strong>无法加载</strong>
        <span>{loadError}</span>
      </div>
    );
  }

  const playbooks = snap?.playbooks ?? [];
  const saved = snap?.user ?? '';
  const saveNotes = () => {
    call('SaveUserMemory', notes).then(
      () => {
        setSnap({ ...snap, user: notes });
        setNotice({ text: '用户记忆已保存', error: false });
      },
      (e) => setNotice({ text: errorText(e, '保存用户记忆失败'), error: true }),
    );
  };
  const remove = (p: Playbook) => {
    setDeleting(p.name);
    call('DeleteMemory', p.name).then(
      (text) => {
        setSnap({ ...snap, playbooks: playbooks.filter((x) => x.name !== p.name) });
        setNotice({ text: text || `已删除 ${p.name}`, error: false });
        setDeleting(undefined);
      },
      (e) => {
        setNotice({ text: errorText(e, '删除失败'), error: true });
        setDeleting(undefined);
      },
    );
  };

  return (
    <section className="settings-section" aria-label="记忆">
      <h3>用户偏好</h3>
      <textarea
        className="mono notes"
        rows={10}
        aria-label="用户偏好"
        value={notes}
        onChange={(e) => setNotes(e.target.value)}
      />
      <div className="toolbar">
        <button type="button" className="ghost" disabled={notes === saved} onClick={() => setNotes(saved)}>
          放弃
        </button>
        <button type="button" className="primary" disabled={notes === saved || !notes.trim()} onClick={saveNotes}>
          保存
        </button>
      </div>
      {notice && (
        <p role="status" className={notice.error ? 'settings-error' : 'settings-ok'}>
          {notice.text}
        </p>
      )}
      <h3>
        Playbook <span className="badge">{playbooks.length}</span>
      </h3>
      {playbooks.length === 0 ? (
        <div className="empty-state">
          <strong>暂无 Playbook</strong>
          <span>Agent 完成可复用任务后会自动写入</span>
        </div>
      ) : (
        <ul className="plain-list">
          {playbooks.map((p) => (
            <li key={p.id || p.name} className="list-row playbook-row">
              <div className="grow">
                <strong>{p.name}</strong>
                <div className="muted small">{playbookLine(p)}</div>
                <div className="muted small mono">{p.path}</div>
              </div>
              <button type="button" className="ghost" onClick={() => setExpanded(expanded === p.name ? undefined : p.name)}>
                {expanded === p.name ? '收起' : '查看'}
              </button>
              <button type="button" className="danger-button" disabled={!!deleting} onClick={() => setConfirm(p)}>
                {deleting === p.name ? '删除中…' : '删除'}
              </button>
              {expanded === p.name && <pre className="file-text">{p.body}</pre>}
            </li>
          ))}
        </ul>
      )}
      <ConfirmDialog
        open={!!confirm}
        title="删除 playbook"
        text={confirm ? `删除 playbook「${confirm.name}」？此操作不可撤销。` : ''}
        action="删除"
        onCancel={() => setConfirm(undefined)}
        onConfirm={() => {
          const p = confirm;
          setConfirm(undefined);
          if (p) remove(p);
        }}
      />
    </section>
  );
}
