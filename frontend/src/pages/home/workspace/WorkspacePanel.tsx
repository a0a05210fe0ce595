// The workspace panel beside the task panel: open, close and recent workspaces, the folder tree
// loaded one level at a time and kept in step with the disk, and the preview of the selected file.
import { ChevronDown, ChevronRight, File, Folder, FolderOpen, FolderX } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from '../../../bridge/client';
import { errorText, onWorkspace, normalizeInfo, NO_DIALOG, type WorkspaceEntry, type WorkspaceInfo } from './api';
import { FilePreview } from './FilePreview';
import { usePreviewRoom } from './usePreviewRoom';
import './workspace.css';

type TreeState = 'idle' | 'loading' | 'ready' | 'failed';

// Folder watches by path: each folder is watched once however often it is asked for, and a
// request the back end refused is forgotten so that the next expansion tries again.
class DirWatches {
  private watched = new Set<string>();
  watch(path: string) {
    if (this.watched.has(path)) return;
    this.watched.add(path);
    call('WatchWorkspaceDir', path).catch(() => this.watched.delete(path));
  }
  unwatch(path: string) {
    if (!this.watched.delete(path)) return;
    call('UnwatchWorkspaceDir', path).catch(() => {});
  }
  clear() {
    for (const p of [...this.watched]) this.unwatch(p);
  }
}

export function WorkspacePanel() {
  const [info, setInfo] = useState<WorkspaceInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [askPath, setAskPath] = useState(false);
  const [pathText, setPathText] = useState('');
  const [children, setChildren] = useState<Record<string, WorkspaceEntry[]>>({});
  const [treeState, setTreeState] = useState<TreeState>('idle');
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<string | null>(null);
  const watches = useRef(new DirWatches());
  const openRef = useRef(false);
  openRef.current = !!info?.open;

  const listFolder = useCallback(async (path: string) => {
    const entries = (await call('ListWorkspaceEntries', path)) ?? [];
    // Replacing only this folder's listing keeps the loaded listings of sub-folders still there.
    setChildren((prev) => ({ ...prev, [path]: entries }));
  }, []);

  const loadTree = useCallback(async () => {
    watches.current.clear();
    setTreeState('loading');
    setExpanded(new Set());
    setSelected(null);
    try {
      const entries = (await call('ListWorkspaceEntries', '')) ?? [];
      setChildren({ '': entries });
      setTreeState('ready');
      watches.current.watch('');
    } catch {
      setChildren({});
      setTreeState('failed');
    }
  }, []);

  const resetTree = useCallback(() => {
    watches.current.clear();
    setChildren({});
    setExpanded(new Set());
    setSelected(null);
    setTreeState('idle');
  }, []);

  useEffect(() => {
    let alive = true;
    call('GetWorkspace')
      .then((raw) => {
        if (!alive) return;
        const w = normalizeInfo(raw);
        setInfo(w);
        if (w.open) void loadTree();
      })
      .catch(() => {});
    const stop = onWorkspace('workspace:dir_changed', (d) => {
      if (!openRef.current || typeof d?.path !== 'string') return;
      listFolder(d.path).catch(() => {});
    });
    const w = watches.current;
    return () => {
      alive = false;
      stop();
      w.clear();
    };
  }, [loadTree, listFolder]);

  const opened = async (p: Promise<WorkspaceInfo>, failure: string) => {
    setBusy(true);
    setError('');
    try {
      const w = normalizeInfo(await p);
      setInfo(w);
      setAskPath(false);
      resetTree();
      if (w.open) await loadTree();
    } catch (e) {
      const text = errorText(e);
      if (text === NO_DIALOG) setAskPath(true);
      else if (!/cancel/i.test(text)) setError(text || failure);
    } finally {
      setBusy(false);
    }
  };

  const openDialog = () => void opened(call('OpenWorkspace'), '打开工作区失败');
  const openPath = (path: string, failure = '打开工作区失败') => {
    if (path.trim()) void opened(call('OpenWorkspacePath', path.trim()), failure);
  };
  const close = async () => {
    setBusy(true);
    setError('');
    try {
      setInfo(normalizeInfo(await call('CloseWorkspace')));
      resetTree();
    } catch (e) {
      setError(errorText(e) || '关闭工作区失败');
    } finally {
      setBusy(false);
    }
  };

  const toggle = (entry: WorkspaceEntry) => {
    if (!entry.isDir) {
      setSelected(entry.path);
      return;
    }
    setSelected(null);
    const next = new Set(expanded);
    if (next.has(entry.path)) {
      next.delete(entry.path);
      watches.current.unwatch(entry.path);
    } else {
      next.add(entry.path);
      watches.current.watch(entry.path);
      listFolder(entry.path).catch(() => {});
    }
    setExpanded(next);
  };

  const renderLevel = (path: string, depth: number) =>
    (children[path] ?? []).map((e) => {
      const isOpen = e.isDir && expanded.has(e.path);
      return (
        <li key={e.path} role="treeitem" aria-expanded={e.isDir ? isOpen : undefined} aria-selected={selected === e.path}>
          <button
            type="button"
            className={`ws-node${selected === e.path ? ' selected' : ''}`}
            style={{ paddingLeft: 8 + depth * 14 }}
            onClick={() => toggle(e)}
          >
            {e.isDir ? isOpen ? <ChevronDown size={14} /> : <ChevronRight size={14} /> : <span className="ws-gap" />}
            {e.isDir ? isOpen ? <FolderOpen size={14} /> : <Folder size={14} /> : <File size={14} />}
            <span className="ws-name" title={e.name}>
              {e.name}
            </span>
          </button>
          {isOpen && children[e.path] && <ul role="group">{renderLevel(e.path, depth + 1)}</ul>}
        </li>
      );
    });

  const pathField = askPath && (
    <form
      className="ws-path"
      onSubmit={(ev) => {
        ev.preventDefault();
        openPath(pathText);
      }}
    >
      <input
        type="text"
        aria-label="工作区文件夹路径"
        placeholder="输入文件夹路径，例如 /home/me/project"
        value={pathText}
        onChange={(ev) => setPathText(ev.target.value)}
        autoFocus
      />
      <button type="submit" className="primary" disabled={busy || !pathText.trim()}>
        打开
      </button>
    </form>
  );

  const open = !!info?.open;
  usePreviewRoom(open && selected !== null);
  const recent = (info?.recent ?? []).filter((r) => r.path !== info?.path);
  return (
    <div className="workspace-area">
      <section className="workspace-panel" aria-label="工作区">
        {/* The name gets the header's room; the two actions are icons named by their labels. */}
        <header className="panel-head ws-head">
          <h1 title={open ? info?.path || info?.name : undefined}>{open ? info?.name || info?.path : '工作区'}</h1>
          {open && (
            <button type="button" className="icon-button" onClick={() => void close()} disabled={busy} aria-label="关闭工作区" title="关闭工作区">
              <FolderX size={16} />
            </button>
          )}
          <button type="button" className="icon-button" onClick={openDialog} disabled={busy} aria-label="打开工作区" title="打开工作区">
            <FolderOpen size={16} />
          </button>
        </header>
        {pathField}
        {error && (
          <div className="ws-error" role="alert">
            {error}
          </div>
        )}
        {!open ? (
          <div className="ws-empty">
            <div className="ws-closed">
              <p>未打开工作区</p>
              <button type="button" className="primary" onClick={openDialog} disabled={busy}>
                {busy ? '打开中…' : '打开工作区'}
              </button>
            </div>
            <h2>历史工作区</h2>
            {recent.length === 0 ? (
              <p className="muted">暂无历史记录</p>
            ) : (
              <ul className="ws-recent">
                {recent.map((r) => (
                  <li key={r.path}>
                    <button type="button" onClick={() => openPath(r.path, '打开历史工作区失败')} disabled={busy}>
                      <span className="ws-name" title={r.path}>
                        {r.name || r.path}
                      </span>
                      <span className="muted ws-path-hint">{r.path}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        ) : treeState === 'loading' ? (
          <p className="muted ws-status">加载文件树…</p>
        ) : treeState === 'failed' ? (
          <p className="ws-error ws-status">加载文件列表失败</p>
        ) : treeState === 'ready' && (children[''] ?? []).length === 0 ? (
          <div className="ws-status">
            <p>文件夹为空</p>
            <p className="muted">当前工作区没有可显示的文件。</p>
          </div>
        ) : (
          <ul className="ws-tree" role="tree" aria-label="文件树">
            {renderLevel('', 0)}
          </ul>
        )}
      </section>
      {open && selected !== null && <FilePreview key={selected} path={selected} onClose={() => setSelected(null)} />}
    </div>
  );
}
