// The session history: switch, rename in place, delete after asking.
import * as Dialog from '@radix-ui/react-dialog';
import { Pencil, Trash2, X } from 'lucide-react';
import { useState } from 'react';
import type { SessionInfo } from '../../bridge/types';
import { useAgent, useAgentActions } from '../../store/AgentProvider';

const MAX_TITLE = 40;

function when(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function HistoryDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (v: boolean) => void }) {
  const { sessions, sessionId, running } = useAgent('sessions', 'sessionId', 'running');
  const actions = useAgentActions();
  const [error, setError] = useState('');
  const [editing, setEditing] = useState<string>();
  const [draft, setDraft] = useState('');
  const [confirm, setConfirm] = useState<SessionInfo>();

  const close = (v: boolean) => {
    if (!v) {
      setError('');
      setEditing(undefined);
    }
    onOpenChange(v);
  };

  const choose = async (s: SessionInfo) => {
    const err = await actions.loadSession(s.id);
    if (err) setError(err);
    else close(false);
  };

  const startEdit = (s: SessionInfo) => {
    if (running) {
      setError('任务进行中，无法重命名会话');
      return;
    }
    setEditing(s.id);
    setDraft(s.title);
  };

  const save = async (s: SessionInfo) => {
    if (editing !== s.id) return;
    setEditing(undefined);
    const title = draft.trim();
    if (!title || title === s.title) return;
    const err = await actions.renameSession(s.id, title);
    setError(err ?? '');
  };

  const remove = async (s: SessionInfo) => {
    setConfirm(undefined);
    const err = await actions.deleteSession(s.id);
    setError(err ?? '');
  };

  const title = (s: SessionInfo) => s.title || '未命名会话';

  return (
    <Dialog.Root open={open} onOpenChange={close}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog history" aria-describedby={undefined}>
          <div className="dialog-head">
            <div>
              <Dialog.Title>历史会话</Dialog.Title>
              <div className="muted">{sessions.length ? `${sessions.length} 个会话` : '尚无记录'}</div>
            </div>
            <Dialog.Close className="icon-button" aria-label="关闭">
              <X size={16} />
            </Dialog.Close>
          </div>
          {error && (
            <div className="banner error" role="alert">
              {error}
            </div>
          )}
          {sessions.length === 0 ? (
            <div className="history-empty">
              <p>暂无历史会话</p>
              <p className="muted">开始新对话后，记录会出现在这里。</p>
            </div>
          ) : (
            <ul className="history-list">
              {sessions.map((s) => (
                <li key={s.id} className={s.id === sessionId ? 'current' : undefined}>
                  {editing === s.id ? (
                    <input
                      className="rename"
                      aria-label="会话标题"
                      autoFocus
                      maxLength={MAX_TITLE}
                      value={draft}
                      onChange={(e) => setDraft([...e.target.value].slice(0, MAX_TITLE).join(''))}
                      onBlur={() => void save(s)}
                      onKeyDown={(e) => {
                        if (e.key === 'Enter') void save(s);
                        if (e.key === 'Escape') {
                          e.preventDefault();
                          e.stopPropagation();
                          setEditing(undefined);
                        }
                      }}
                    />
                  ) : (
                    <button
                      type="button"
                      className="history-row"
                      onClick={() => void choose(s)}
                      onDoubleClick={() => startEdit(s)}
                    >
                      <span className="history-title">{title(s)}</span>
                      {s.id === sessionId && <span className="tag">当前会话</span>}
                      <span className="muted history-time">{when(s.updatedAt)}</span>
                    </button>
                  )}
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`重命名 ${title(s)}`}
                    title="重命名"
                    disabled={running}
                    onClick={() => startEdit(s)}
                  >
                    <Pencil size={14} />
                  </button>
                  <button
                    type="button"
                    className="icon-button danger"
                    aria-label={`删除 ${title(s)}`}
                    title="删除"
                    disabled={running}
                    onClick={() => setConfirm(s)}
                  >
                    <Trash2 size={14} />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <Dialog.Root open={!!confirm} onOpenChange={(v) => !v && setConfirm(undefined)}>
            <Dialog.Portal>
              <Dialog.Overlay className="dialog-overlay" />
              <Dialog.Content className="dialog confirm" role="alertdialog">
                <Dialog.Title>删除会话</Dialog.Title>
                <Dialog.Description>{confirm && `删除会话「${title(confirm)}」？此操作不可恢复。`}</Dialog.Description>
                <div className="dialog-actions">
                  <Dialog.Close className="ghost">取消</Dialog.Close>
                  <button type="button" className="danger-button" onClick={() => confirm && void remove(confirm)}>
                    删除
                  </button>
                </div>
              </Dialog.Content>
            </Dialog.Portal>
          </Dialog.Root>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
