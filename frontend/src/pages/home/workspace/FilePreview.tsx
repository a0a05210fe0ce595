// The preview pane of one workspace file: loads it through the bridge one read at a time, follows
// the file's watch, and picks a renderer by MIME type and extension.
import { ExternalLink, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { call } from '../../../bridge/client';
import { Preview } from '../../../preview/Preview';
import { errorText, onWorkspace, formatSize, type FileChanged, type WorkspaceFile } from './api';

const AUTO_REFRESH_MAX = 16 * 1024 * 1024;
const REFRESH_DEBOUNCE_MS = 250;

interface Loaded {
  meta: Omit<WorkspaceFile, 'content'>;
  bytes: Uint8Array;
}

// The browser's own decoder where it has one; a file of tens of megabytes decodes in a blink.
function fromBase64(b64: string): Uint8Array {
  const native = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array }).fromBase64;
  if (native) return native(b64);
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

function decode(f: WorkspaceFile): Loaded {
  const mimeType = f.mimeType || 'application/octet-stream';
  if (f.size > 0 && !f.content) throw new Error('missing file content');
  const bytes = fromBase64(f.content ?? '');
  return { meta: { name: f.name, path: f.path, mimeType, size: f.size, modTime: f.modTime }, bytes };
}

const same = (a: Loaded['meta'], b: Loaded['meta']) =>
  a.path === b.path && a.size === b.size && a.modTime === b.modTime && a.mimeType === b.mimeType;

export function FilePreview({ path, onClose }: { path: string; onClose: () => void }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState<{ text: string; refresh?: boolean } | null>(null);
  const [openError, setOpenError] = useState('');
  const shown = useRef<Loaded | null>(null);
  const running = useRef(false);
  const pending = useRef<{ silent: boolean } | null>(null);
  const alive = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // One read at a time; requests made meanwhile collapse into one that runs afterwards, silent
  // only if every one of them was.
  const load = useCallback(
    async (silent: boolean) => {
      if (running.current) {
        pending.current = { silent: (pending.current?.silent ?? true) && silent };
        return;
      }
      running.current = true;
      if (!silent) setLoading(true);
      try {
        const next = decode(await call('ReadWorkspaceFile', path));
        if (!alive.current || pending.current) return;
        setError('');
        setNotice(null);
        if (shown.current && same(shown.current.meta, next.meta)) return;
        shown.current = next;
        setLoaded(next);
      } catch (e) {
        if (!alive.current || pending.current) return;
        const text = errorText(e);
        if (silent && shown.current) {
          setNotice({ text: `刷新失败：${text || '无法读取文件'}` });
        } else {
          shown.current = null;
          setLoaded(null);
          setError(text || '预览加载失败');
        }
      } finally {
        running.current = false;
        if (alive.current) setLoading(false);
        const again = pending.current;
        pending.current = null;
        if (again && alive.current) void load(again.silent);
      }
    },
    [path],
  );

  useEffect(() => {
    alive.current = true;
    call('WatchWorkspaceFile', path).catch((e) => console.warn('watch file:', errorText(e)));
    const stop = onWorkspace('workspace:file_changed', (ev: FileChanged) => {
      if (ev?.path !== path) return;
      const cur = shown.current;
      if (!ev.exists) {
        if (cur) setNotice({ text: '文件已被删除或移动，请重新打开预览' });
        return;
      }
      if (!cur) {
        void load(false);
        return;
      }
      if (ev.size === cur.meta.size && ev.modTime === cur.meta.modTime) return;
      const type = cur.meta.mimeType;
      if ((type.startsWith('text/') || type.startsWith('image/')) && ev.size <= AUTO_REFRESH_MAX) {
        clearTimeout(timer.current);
        timer.current = setTimeout(() => void load(true), REFRESH_DEBOUNCE_MS);
      } else {
        setNotice({ text: '文件已在外部更新', refresh: true });
      }
    });
    void load(false);
    return () => {
      alive.current = false;
      clearTimeout(timer.current);
      stop();
      call('UnwatchWorkspaceFile', path).catch(() => {});
    };
  }, [path, load]);

  const openWithSystem = () => {
    setOpenError('');
    call('OpenWorkspaceFile', path).catch((e) => setOpenError(`系统打开失败：${errorText(e) || '未知错误'}`));
  };

  const meta = loaded?.meta;
  const file = useMemo(() => (loaded ? { ...loaded.meta, bytes: loaded.bytes } : null), [loaded]);
  return (
    <section className="preview-pane" aria-label="文件预览">
      <header className="panel-head preview-head">
        <div className="preview-title">
          <h1 title={path}>{meta?.name ?? path.slice(path.lastIndexOf('/') + 1)}</h1>
          {meta && (
            <span className="muted preview-meta" title={`${formatSize(meta.size)} · ${meta.mimeType}`}>
              {formatSize(meta.size)} · {meta.mimeType}
            </span>
          )}
        </div>
        <button type="button" className="icon-button" onClick={openWithSystem} aria-label="用系统应用打开" title="用系统应用打开">
          <ExternalLink size={16} />
        </button>
        <button type="button" className="icon-button" onClick={onClose} aria-label="关闭预览" title="关闭预览">
          <X size={16} />
        </button>
      </header>
      {openError && <div className="ws-error">{openError}</div>}
      {notice && (
        <div className="preview-notice" role="status">
          {notice.text}
          {notice.refresh && (
            <button type="button" className="ghost" onClick={() => void load(!!shown.current)}>
              立即刷新
            </button>
          )}
        </div>
      )}
      <div className="preview-body">
        {loading ? (
          <p className="muted">加载预览…</p>
        ) : error ? (
          <div className="preview-error">
            <p className="ws-error">{error}</p>
            <button type="button" className="ghost" onClick={() => void load(false)}>
              重新加载预览
            </button>
            <button type="button" className="ghost" onClick={openWithSystem}>
              用系统应用打开
            </button>
          </div>
        ) : (
          file && <Preview file={file} />
        )}
      </div>
    </section>
  );
}
