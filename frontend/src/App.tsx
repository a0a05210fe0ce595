import { useEffect, useState, type FormEvent } from 'react';
import { call, hasWindowControls, on, onConnection, windowControl } from './bridge/client';
import type { ConnectionState } from './bridge/socket';
import type { QueueStatus } from './bridge/types';
import { addDelta, endMessage, type ShownMessage } from './conversation';

const CONNECTION_TEXT: Record<ConnectionState, string> = {
  connecting: '正在连接…',
  open: '已连接',
  reconnecting: '连接已断开，正在重连…',
  unauthorized: '未获授权：请重新打开 tovi serve 打印的链接',
};

// Thin grips along the frameless window's borders.
const RESIZE_EDGES = ['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw'] as const;

const ROLE_TEXT = { user: '你', assistant: 'Tovi', tool: '工具' } as const;

export function App() {
  const [connection, setConnection] = useState<ConnectionState>('connecting');
  const [version, setVersion] = useState('');
  const [initError, setInitError] = useState('');
  const [messages, setMessages] = useState<ShownMessage[]>([]);
  const [queue, setQueue] = useState<QueueStatus>({ running: false });
  const [turnError, setTurnError] = useState('');
  const [prompt, setPrompt] = useState('');
  const [sendError, setSendError] = useState('');

  useEffect(() => {
    const offs = [
      onConnection(setConnection),
      on('app:init_error', (text) => setInitError(text)),
      on('agent:text_delta', (ev) => {
        if (ev.payload) {
          const { messageId, delta } = ev.payload;
          setMessages((list) => addDelta(list, messageId, delta));
        }
      }),
      on('agent:message_end', (ev) => {
        if (ev.payload) {
          const { message } = ev.payload;
          setMessages((list) => endMessage(list, message));
        }
      }),
      on('agent:queue', (ev) => setQueue(ev.payload ?? { running: false })),
      on('agent:error', (ev) => setTurnError(ev.payload?.message ?? '')),
    ];
    call('GetVersion').then(setVersion, () => {});
    call('GetInitError').then((text) => setInitError(text ?? ''), () => {});
    call('GetQueueStatus').then(setQueue, () => {});
    // A session continued at start-up (or a page reloaded mid-turn) shows what is already there;
    // anything streamed meanwhile is kept.
    call('GetActiveSession').then(
      (snap) =>
        setMessages((list) => {
          const stored = snap.messages.reduce(endMessage, [] as ShownMessage[]);
          return [...stored, ...list.filter((m) => !stored.some((x) => x.id === m.id))];
        }),
      () => {},
    );
    return () => offs.forEach((off) => off());
  }, []);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const text = prompt.trim();
    if (!text) return;
    setSendError('');
    setTurnError('');
    call('SendPrompt', text, []).then(
      () => setPrompt(''),
      (err: Error) => setSendError(err.message),
    );
  };

  const pending = queue.pending ?? [];
  return (
    <div className="app">
      {hasWindowControls() &&
        RESIZE_EDGES.map((edge) => (
          <div
            key={edge}
            className={`resize-edge ${edge}`}
            onMouseDown={(e) => {
              if (e.button === 0) windowControl(`resize:${edge}`);
            }}
          />
        ))}
      <header
        className="titlebar"
        onMouseDown={(e) => {
          if (e.button === 0 && e.detail === 1 && !(e.target as Element).closest('button')) windowControl('drag');
        }}
        onDoubleClick={(e) => {
          if (!(e.target as Element).closest('button')) windowControl('toggleMaximize');
        }}
      >
        <span className="name">Tovi</span>
        <span id="version" className="version">
          {version ? `版本 ${version}` : ''}
        </span>
        <span id="connection" className={`connection ${connection}`}>
          {CONNECTION_TEXT[connection]}
        </span>
        {hasWindowControls() && (
          <span className="window-controls">
            <button type="button" aria-label="最小化" title="最小化" onClick={() => windowControl('minimize')}>
              &#x2013;
            </button>
            <button
              type="button"
              aria-label="最大化"
              title="最大化"
              onClick={() => windowControl('toggleMaximize')}
            >
              &#x25A1;
            </button>
            <button
              type="button"
              className="close"
              aria-label="关闭"
              title="关闭"
              onClick={() => windowControl('close')}
            >
              &#x2715;
            </button>
          </span>
        )}
      </header>
      {initError && (
        <div id="init-error" className="banner error" role="alert">
          启动失败：{initError}
        </div>
      )}
      <main id="messages" className="messages">
        {messages.length === 0 && <p className="empty">输入任务，Tovi 会开始工作。</p>}
        {messages.map((m) => (
          <article key={m.id} className={`message ${m.role}`} data-role={m.role} data-streaming={m.streaming}>
            <div className="who">{ROLE_TEXT[m.role]}</div>
            <div className="content">{m.content}</div>
          </article>
        ))}
        {turnError && (
          <div id="turn-error" className="banner error" role="alert">
            出错了：{turnError}
          </div>
        )}
      </main>
      <footer className="composer">
        <div id="queue" className="queue" data-running={queue.running}>
          {queue.running ? '正在运行' : '空闲'}
          {pending.length > 0 && `，队列中还有 ${pending.length} 条`}
        </div>
        <form onSubmit={submit}>
          <textarea
            id="prompt"
            value={prompt}
            placeholder="输入任务…（Ctrl+Enter 发送）"
            onChange={(e) => setPrompt(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) submit(e);
            }}
          />
          <button id="send" type="submit" disabled={!prompt.trim()}>
            发送
          </button>
        </form>
        {sendError && (
          <div id="send-error" className="send-error" role="alert">
            {sendError}
          </div>
        )}
      </footer>
    </div>
  );
}
