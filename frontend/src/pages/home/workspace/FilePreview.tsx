// The preview pane of one workspace file: loads it through the bridge one read at a time, follows
// the file's watch, and picks a renderer by MIME type and extension.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { call } from '../../../bridge/client';
import { Markdown } from '../../../components/Markdown';
import hljs from '../../../components/highlight';
import { errorText, onWorkspace, formatSize, type FileChanged, type WorkspaceFile } from './api';

const AUTO_REFRESH_MAX = 16 * 1024 * 1024;
const REFRESH_DEBOUNCE_MS = 250;
// Beyond this a text is shown plain: highlighting a large log would hold the page for seconds.
const HIGHLIGHT_MAX = 1024 * 1024;

interface Loaded {
  meta: Omit<WorkspaceFile, 'content'>;
  bytes: Uint8Array;
}

function decode(f: WorkspaceFile): Loaded {
  const mimeType = f.mimeType || 'application/octet-stream';
  if (f.size > 0 && !f.content) throw new Error('missing file content');
  const bin = atob(f.content ?? '');
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return { meta: { name: f.name, path: f.path, mimeType, size: f.size, modTime: f.modTime }, bytes };
}

const extOf = (path: string) => {
  const base = path.slice(path.lastIndexOf('/') + 1);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
};

const LANG_BY_EXT: Record<string, string> = {
  sh: 'bash', bash: 'bash', c: 'c', h: 'c', cc: 'cpp', cpp: 'cpp', cxx: 'cpp', hpp: 'cpp', cs: 'csharp',
  css: 'css', diff: 'diff', patch: 'diff', go: 'go', ini: 'ini', toml: 'ini', java: 'java', js: 'javascript',
  mjs: 'javascript', cjs: 'javascript', jsx: 'javascript', json: 'json', kt: 'kotlin', php: 'php',
  ps1: 'powershell', py: 'python', rb: 'ruby', rs: 'rust', sql: 'sql', swift: 'swift', ts: 'typescript',
  tsx: 'typescript', xml: 'xml', yaml: 'yaml', yml: 'yaml',
};

const TEXTUAL_APPS = /^application\/(json|xml|javascript|x-sh|x-yaml|toml)/;

function TextView({ bytes, path, mimeType }: { bytes: Uint8Array; path: string; mimeType: string }) {
  const text = useMemo(() => new TextDecoder().decode(bytes), [bytes]);
  const ext = extOf(path);
  if (ext === 'md' || ext === 'markdown') {
    return (
      <div className="preview-markdown">
        <Markdown text={text} />
      </div>
    );
  }
  // HTML files are shown as their source, never rendered.
  const lang = mimeType === 'text/html' || ext === 'html' || ext === 'htm' ? 'xml' : LANG_BY_EXT[ext];
  if (lang && bytes.length <= HIGHLIGHT_MAX) {
    const html = hljs.highlight(text, { language: lang, ignoreIllegals: true }).value;
    return (
      <pre className="preview-text">
        <code className="hljs" dangerouslySetInnerHTML={{ __html: html }} />
      </pre>
    );
  }
  return (
    <pre className="preview-text">
      <code>{text}</code>
    </pre>
  );
}

// Images (SVG included) are only ever shown through <img src="blob:...">, where scripts never run.
function BlobView({ loaded, image }: { loaded: Loaded; image: boolean }) {
  const url = useMemo(
    () => URL.createObjectURL(new Blob([loaded.bytes as BlobPart], { type: loaded.meta.mimeType })),
    [loaded],
  );
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  if (image) return <img className="preview-image" src={url} alt={loaded.meta.name} />;
  return (
    <div className="preview-fallback">
      <p>此文件类型暂不支持预览</p>
      <a href={url} download={loaded.meta.name}>
        下载文件
      </a>
    </div>
  );
}

function Renderer({ loaded }: { loaded: Loaded }) {
  const { mimeType, path } = loaded.meta;
  if (mimeType.startsWith('image/') && !/heic|heif|tiff/.test(mimeType)) return <BlobView loaded={loaded} image />;
  if (mimeType.startsWith('text/') || TEXTUAL_APPS.test(mimeType) || mimeType === 'inode/x-empty') {
    return <TextView bytes={loaded.bytes} path={path} mimeType={mimeType} />;
  }
  return <BlobView loaded={loaded} image={false} />;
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
  return (
    <section className="preview-pane" aria-label="文件预览">
      <header className="panel-head">
        <h1 title={path}>{meta?.name ?? path.slice(path.lastIndexOf('/') + 1)}</h1>
        {meta && (
          <span className="muted preview-meta">
            {formatSize(meta.size)} · {meta.mimeType}
          </span>
        )}
        <span className="spacer" />
        <button type="button" className="ghost" onClick={openWithSystem}>
          用系统应用打开
        </button>
        <button type="button" className="ghost" onClick={onClose}>
          关闭预览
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
            <button type="button" onClick={() => void load(false)}>
              重新加载预览
            </button>
            <button type="button" onClick={openWithSystem}>
              用系统应用打开
            </button>
          </div>
        ) : (
          loaded && <Renderer loaded={loaded} />
        )}
      </div>
    </section>
  );
}
