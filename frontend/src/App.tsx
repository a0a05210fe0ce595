// The frame: title bar (in the window), menu bar, the pages, the status line and the context menu.
import { Home, Activity, Wrench, Settings } from 'lucide-react';
import { useEffect, useState } from 'react';
import { call, hasWindowControls, isPreview, onConnection, windowControl, type BridgeState } from './bridge/client';
import { AppContextMenu } from './components/AppContextMenu';
import { TitleBar } from './components/TitleBar';
import { HomePage } from './pages/home/HomePage';
import { MonitorPage } from './pages/monitor/MonitorPage';
import { useAppearanceRoot } from './pages/settings/appearance';
import { onSettingsRequest } from './pages/settings/openSettings';
import { SettingsDialog } from './pages/settings/SettingsDialog';
import { ToolsPage } from './pages/tools/ToolsPage';
import { useAgent } from './store/AgentProvider';

const CONNECTION_TEXT: Record<BridgeState, string> = {
  connecting: '正在连接…',
  open: '已连接',
  reconnecting: '连接已断开，正在重连…',
  unauthorized: '未获授权：请重新打开 tovi serve 打印的链接',
  preview: '浏览器预览：未连接后端',
};

// Thin grips along the frameless window's borders.
const RESIZE_EDGES = ['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw'] as const;

type Page = 'home' | 'monitor' | 'tools';

export function App() {
  const { running } = useAgent('running');
  const [page, setPage] = useState<Page>('home');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsNote, setSettingsNote] = useState<string>();
  const [connection, setConnection] = useState<BridgeState>('connecting');
  const [version, setVersion] = useState('');
  const framed = hasWindowControls();
  useAppearanceRoot();

  useEffect(() => {
    const off = onConnection(setConnection);
    if (!isPreview()) call('GetVersion').then(setVersion, () => {});
    const offSettings = onSettingsRequest((note) => {
      setSettingsNote(note);
      setSettingsOpen(true);
    });
    return () => {
      off();
      offSettings();
    };
  }, []);

  const menu: { id: Page; label: string; icon: typeof Home }[] = [
    { id: 'home', label: '主页', icon: Home },
    { id: 'monitor', label: '监控', icon: Activity },
    { id: 'tools', label: '工具', icon: Wrench },
  ];

  return (
    <AppContextMenu>
      <div className={`app${framed ? ' framed' : ''}`}>
        {framed &&
          RESIZE_EDGES.map((edge) => (
            <div
              key={edge}
              className={`resize-edge ${edge}`}
              onMouseDown={(e) => {
                if (e.button === 0) windowControl(`resize:${edge}`);
              }}
            />
          ))}
        {framed && <TitleBar />}
        <div className="frame">
          <nav className="menubar" aria-label="菜单栏">
            {menu.map(({ id, label, icon: Icon }) => {
              const busy = id === 'home' && running;
              return (
                <button
                  key={id}
                  type="button"
                  className={`menu-item${page === id ? ' active' : ''}${busy ? ' busy' : ''}`}
                  aria-current={page === id ? 'page' : undefined}
                  onClick={() => setPage(id)}
                >
                  <Icon size={18} aria-hidden />
                  <span>
                    {label}
                    {busy && '（运行中）'}
                  </span>
                </button>
              );
            })}
            <div className="menu-spacer" />
            <button
              type="button"
              className={`menu-item${settingsOpen ? ' active' : ''}`}
              onClick={() => setSettingsOpen((v) => !v)}
            >
              <Settings size={18} aria-hidden />
              <span>设置</span>
            </button>
          </nav>
          <main className="pages">
            {/* Home stays mounted so a running conversation keeps its place. */}
            <div className="page" hidden={page !== 'home'}>
              <HomePage />
            </div>
            {page === 'monitor' && (
              <div className="page">
                <MonitorPage />
              </div>
            )}
            {page === 'tools' && (
              <div className="page">
                <ToolsPage />
              </div>
            )}
          </main>
        </div>
        <footer className="statusbar">
          <span id="connection" role="status" className={`connection ${connection}`}>
            {CONNECTION_TEXT[connection]}
          </span>
          <span id="version" className="version">
            {version ? `版本 ${version}` : ''}
          </span>
        </footer>
        <SettingsDialog
          open={settingsOpen}
          note={settingsNote}
          onOpenChange={(v) => {
            setSettingsOpen(v);
            if (!v) setSettingsNote(undefined);
          }}
        />
      </div>
    </AppContextMenu>
  );
}
