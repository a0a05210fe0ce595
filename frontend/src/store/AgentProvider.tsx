// The one agent store of the window: the reducer's state, the event subscriptions, the start-up
// reads and the user actions that call the back end.
import { createContext, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { call, isPreview, on, onConnection } from '../bridge/client';
import type { EventName, Events, ImageAttachment } from '../bridge/types';
import { agentReducer, initialAgentState, type AgentAction, type AgentState, type ChatItem } from './agent';

const EVENTS: EventName[] = [
  'app:init_error',
  'agent:text_delta',
  'agent:thinking_delta',
  'agent:message_end',
  'agent:tool_call_start',
  'agent:tool_call_end',
  'agent:tool_approval',
  'agent:turn_end',
  'agent:queue',
  'agent:recovering',
  'agent:error',
  'sessions:cleared',
];

export interface AgentActions {
  refreshSessions(): void;
  refreshQueue(): void;
  newSession(): Promise<void>;
  loadSession(id: string): Promise<string | undefined>;
  renameSession(id: string, title: string): Promise<string | undefined>;
  deleteSession(id: string): Promise<string | undefined>;
  send(text: string, images: ImageAttachment[]): Promise<boolean>;
  stop(): void;
  approveAll(): void;
  clearQueue(): void;
  approvePrompt(id: string): void;
  rejectPrompt(id: string): void;
  resolveTool(toolCallId: string, approved: boolean): void;
  setAutoApprove(on: boolean): void;
  dismissNotice(): void;
}

// The state lives outside React so that each component re-renders only when the fields it reads
// change: a streamed delta then touches the streaming bubble and nothing else.
interface Store {
  get(): AgentState;
  dispatch(a: AgentAction): void;
  subscribe(cb: () => void): () => void;
}

const isDelta = (a: AgentAction) =>
  a.type === 'event' && (a.name === 'agent:text_delta' || a.name === 'agent:thinking_delta');

// Waits for the next frame; a hidden page gets no frames, so a timer stands in.
function onNextFrame(fn: () => void) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    fn();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once);
  setTimeout(once, 100);
}

// Deltas closer together than this are drawn together.
const FRAME_MS = 12;

function createStore(): Store {
  let state = initialAgentState;
  const subs = new Set<() => void>();
  // A delta is drawn at once unless another was drawn less than a frame ago; then it waits for the
  // next frame with whatever else arrives meanwhile (a fast model, a burst after a stall), so a
  // frame never draws the same bubble twice.
  let drawnAt = -Infinity;
  let waiting = false;
  const notify = () => {
    for (const cb of [...subs]) cb();
  };
  return {
    get: () => state,
    dispatch(a) {
      const next = agentReducer(state, a);
      if (next === state) return;
      state = next;
      if (!isDelta(a)) {
        notify();
        return;
      }
      if (waiting) return;
      const now = performance.now();
      if (now - drawnAt >= FRAME_MS) {
        drawnAt = now;
        notify();
        return;
      }
      waiting = true;
      onNextFrame(() => {
        waiting = false;
        drawnAt = performance.now();
        notify();
      });
    },
    subscribe(cb) {
      subs.add(cb);
      return () => {
        subs.delete(cb);
      };
    },
  };
}

const StoreContext = createContext<Store | null>(null);
const ActionsContext = createContext<AgentActions | null>(null);

// The named fields of the agent state; the component re-renders when one of them changes.
export function useAgent<K extends keyof AgentState>(...keys: K[]): Pick<AgentState, K> {
  const store = useContext(StoreContext);
  if (!store) throw new Error('AgentProvider missing');
  const last = useRef<Pick<AgentState, K>>(undefined);
  const snapshot = () => {
    const s = store.get();
    const prev = last.current;
    if (prev && keys.every((k) => prev[k] === s[k])) return prev;
    const picked = {} as Pick<AgentState, K>;
    for (const k of keys) picked[k] = s[k];
    last.current = picked;
    return picked;
  };
  return useSyncExternalStore(store.subscribe, snapshot);
}
export function useAgentActions(): AgentActions {
  const a = useContext(ActionsContext);
  if (!a) throw new Error('AgentProvider missing');
  return a;
}

// A value derived from the state; select must return the same value for an unchanged input.
export function useAgentSelector<T>(select: (s: AgentState) => T): T {
  const store = useContext(StoreContext);
  if (!store) throw new Error('AgentProvider missing');
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}

// One chat item, found through the index it had when the list was laid out.
export function useAgentItem(id: string, hint: number): ChatItem | undefined {
  return useAgentSelector((s) => {
    const at = s.items[hint];
    return at?.id === id ? at : s.items.find((x) => x.id === id);
  });
}

// A back end older than this page answers an operation it lacks with "unknown operation …".
const text = (e: unknown) => {
  const msg = e instanceof Error ? e.message : String(e);
  return /^unknown operation/.test(msg) ? `后端暂不支持此操作（${msg}）` : msg;
};
const ignore = () => {};

// The active session is read once per window, not once per (StrictMode) mount.
let startedOnce = false;

// The browser preview answers every prompt with this, a moment later.
export const PREVIEW_ANSWER = '当前是浏览器预览模式，无法连接智能体后端。请在 Tovi 桌面应用中发送任务。';
const PREVIEW_DELAY_MS = 600;
let previewIds = 0;

// The actions of a page without a back end: everything stays in the page.
function previewActions(dispatch: (a: AgentAction) => void): AgentActions {
  const nothing = () => {};
  return {
    refreshSessions: nothing,
    refreshQueue: nothing,
    async newSession() {
      dispatch({ type: 'newSession' });
    },
    async loadSession() {
      return undefined;
    },
    async renameSession() {
      return undefined;
    },
    async deleteSession() {
      return undefined;
    },
    async send(prompt, images) {
      if (!prompt.trim() && images.length === 0) return false;
      const n = ++previewIds;
      dispatch({ type: 'previewPrompt', id: `preview-user-${n}`, text: prompt, images });
      setTimeout(() => dispatch({ type: 'previewAnswer', id: `preview-answer-${n}`, text: PREVIEW_ANSWER }), PREVIEW_DELAY_MS);
      return true;
    },
    stop: nothing,
    approveAll: nothing,
    clearQueue: nothing,
    approvePrompt: nothing,
    rejectPrompt: nothing,
    resolveTool(toolCallId, approved) {
      dispatch({ type: 'approve', toolCallId, approved });
    },
    setAutoApprove(flag) {
      dispatch({ type: 'autoApprove', on: flag });
    },
    dismissNotice() {
      dispatch({ type: 'dismissNotice' });
    },
  };
}

export function AgentProvider({ children }: { children: ReactNode }) {
  const store = useMemo(createStore, []);
  const dispatch = store.dispatch;
  const stateRef = useMemo(() => ({ get current() { return store.get(); } }), [store]);

  const actions = useMemo<AgentActions>(() => {
    if (isPreview()) return previewActions(dispatch);
    const refreshSessions = () => {
      call('ListSessions').then((list) => dispatch({ type: 'sessions', list: list ?? [] }), ignore);
    };
    const refreshQueue = () => {
      call('GetQueueStatus').then((status) => status && dispatch({ type: 'queueStatus', status }), ignore);
    };
    const fail = (e: unknown) => dispatch({ type: 'error', text: text(e) });
    const busyText = (what: string) => `任务进行中，无法${what}`;
    return {
      refreshSessions,
      refreshQueue,
      async newSession() {
        if (stateRef.current.running) return;
        try {
          await call('NewSession');
          dispatch({ type: 'newSession' });
        } catch (e) {
          fail(e);
        }
      },
      async loadSession(id) {
        const s = stateRef.current;
        if (id === s.sessionId) return undefined;
        if (s.running) return busyText('切换到其他会话');
        try {
          const messages = await call('LoadSession', id);
          dispatch({ type: 'loaded', sessionId: id, messages: messages ?? [] });
          return undefined;
        } catch (e) {
          return text(e);
        }
      },
      async renameSession(id, title) {
        if (stateRef.current.running) return busyText('重命名会话');
        try {
          await call('RenameSession', id, title);
          return undefined;
        } catch (e) {
          return text(e);
        } finally {
          refreshSessions();
        }
      },
      async deleteSession(id) {
        if (stateRef.current.running) return busyText('删除会话');
        try {
          await call('DeleteSession', id);
          dispatch({ type: 'sessionDeleted', id });
          return undefined;
        } catch (e) {
          return text(e);
        } finally {
          refreshSessions();
        }
      },
      async send(prompt, images) {
        if (!prompt.trim() && images.length === 0) return false;
        const wasRunning = stateRef.current.running;
        dispatch({ type: 'sendStart' });
        try {
          await call('SendPrompt', prompt, images);
          return true;
        } catch (e) {
          dispatch({ type: 'sendFailed', message: text(e), wasRunning });
          return false;
        }
      },
      stop() {
        dispatch({ type: 'abort' });
        call('AbortTurn').then(refreshQueue, (e) => {
          fail(e);
          refreshQueue();
        });
      },
      approveAll() {
        call('ApproveAll').then(refreshQueue, (e) => (fail(e), refreshQueue()));
      },
      clearQueue() {
        call('ClearQueue').then(refreshQueue, (e) => (fail(e), refreshQueue()));
      },
      approvePrompt(id) {
        call('ApprovePrompt', id).then(refreshQueue, (e) => (fail(e), refreshQueue()));
      },
      rejectPrompt(id) {
        call('RejectPrompt', id).then(refreshQueue, (e) => (fail(e), refreshQueue()));
      },
      resolveTool(toolCallId, approved) {
        dispatch({ type: 'approve', toolCallId, approved });
        call('ResolveToolApproval', toolCallId, approved).catch(fail);
      },
      setAutoApprove(flag) {
        const old = stateRef.current.autoApprove;
        dispatch({ type: 'autoApprove', on: flag });
        call('SetAutoApproveTools', flag).catch((e) => {
          dispatch({ type: 'autoApprove', on: old });
          fail(e);
        });
      },
      dismissNotice() {
        dispatch({ type: 'dismissNotice' });
        call('ClearRecoveryNotice').catch(ignore);
      },
    };
  }, [dispatch, stateRef]);

  useEffect(() => {
    if (isPreview()) return;
    const offs = EVENTS.map((name) =>
      on(name, (data: Events[typeof name]) => {
        dispatch({ type: 'event', name, data } as AgentAction);
        afterEvent(name, data, actions);
      }),
    );
    let cancelled = false;
    // The active session and the queue, read again after every reconnect so that a connection
    // that dropped mid-turn never leaves a bubble streaming.
    const reload = async () => {
      try {
        const snap = await call('GetActiveSession');
        if (cancelled || !snap) return;
        dispatch({ type: 'snapshot', snapshot: snap });
        if (snap.recoveryNotice) call('ClearRecoveryNotice').catch(ignore);
      } catch {
        // harness not initialized: the banner says why
      }
      actions.refreshQueue();
    };
    const start = async () => {
      const initError = await call('GetInitError').catch(() => '');
      if (cancelled) return;
      dispatch({ type: 'initError', text: initError ?? '' });
      if (initError) return;
      call('GetConfig').then(
        (cfg) => !cancelled && dispatch({ type: 'autoApprove', on: !!cfg?.Agent?.AutoApproveTools }),
        ignore,
      );
      actions.refreshSessions();
      if (!startedOnce) {
        startedOnce = true;
        await reload();
      }
    };
    void start();
    let wasOpen = false;
    const offConn = onConnection((s) => {
      if (s === 'open') {
        if (wasOpen && !stateRef.current.initError) {
          actions.refreshSessions();
          void reload();
        }
        wasOpen = true;
      }
    });
    return () => {
      cancelled = true;
      offConn();
      offs.forEach((off) => off());
    };
  }, [actions, dispatch, stateRef]);

  return (
    <ActionsContext.Provider value={actions}>
      <StoreContext.Provider value={store}>{children}</StoreContext.Provider>
    </ActionsContext.Provider>
  );
}

// The refreshes some events ask for.
function afterEvent(name: EventName, data: unknown, actions: AgentActions) {
  switch (name) {
    case 'agent:message_end':
      if ((data as Events['agent:message_end'])?.payload?.message?.role === 'user') actions.refreshSessions();
      break;
    case 'agent:turn_end':
      actions.refreshSessions();
      actions.refreshQueue();
      break;
    case 'agent:error':
      actions.refreshQueue();
      break;
    case 'sessions:cleared':
      actions.refreshSessions();
      break;
  }
}
