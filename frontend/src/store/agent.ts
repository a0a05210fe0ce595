// The agent state of the window and the one reducer that changes it: every back-end event and
// every user action becomes an action here. Pure: side effects (refreshing the session list or the
// queue) are left to the caller, which sees the action it dispatched.
import type {
  ActiveSessionSnapshot,
  Events,
  ImageAttachment,
  Message,
  QueueItem,
  QueueStatus,
  Role,
  SessionInfo,
  ToolApprovalPayload,
} from '../bridge/types';

export type ActivityStatus = 'running' | 'awaiting' | 'done' | 'error';

export interface ToolActivity {
  id: string;
  name: string;
  status: ActivityStatus;
  arguments: string;
  result?: string;
  error?: string;
}

export interface FileChange {
  path: string;
  content: string;
  changeKind: 'write' | 'edit';
  status: 'streaming' | 'complete' | 'error';
  error?: string;
}

export interface ShownImage {
  mediaType: string;
  src: string;
}

export interface ChatItem {
  id: string;
  role: Role;
  content: string;
  reasoningContent?: string;
  toolCallId?: string;
  streaming: boolean;
  images?: ShownImage[];
  toolActivity?: ToolActivity;
  fileChange?: FileChange;
}

export interface AgentState {
  items: ChatItem[];
  sessions: SessionInfo[];
  sessionId: string;
  running: boolean;
  queueCount: number;
  queue: QueueItem[];
  error: string;
  notice: string;
  initError: string;
  autoApprove: boolean;
  // A prompt sent while nothing ran is running and the model has not answered it yet.
  unanswered: boolean;
  // How many such prompts failed before any answer (the composer offers the prompt again).
  failedSends: number;
}

export const initialAgentState: AgentState = {
  items: [],
  sessions: [],
  sessionId: '',
  running: false,
  queueCount: 0,
  queue: [],
  error: '',
  notice: '',
  initError: '',
  autoApprove: false,
  unanswered: false,
  failedSends: 0,
};

type EventAction = {
  [K in keyof Events]: { type: 'event'; name: K; data: Events[K] };
}[keyof Events];

export type AgentAction =
  | EventAction
  | { type: 'initError'; text: string }
  | { type: 'autoApprove'; on: boolean }
  | { type: 'sessions'; list: SessionInfo[] }
  | { type: 'queueStatus'; status: QueueStatus }
  | { type: 'snapshot'; snapshot: ActiveSessionSnapshot }
  | { type: 'loaded'; sessionId: string; messages: Message[] }
  | { type: 'newSession' }
  | { type: 'sendStart' }
  | { type: 'sendFailed'; message: string; wasRunning: boolean }
  | { type: 'abort' }
  | { type: 'approve'; toolCallId: string; approved: boolean }
  | { type: 'error'; text: string }
  | { type: 'dismissNotice' }
  | { type: 'sessionDeleted'; id: string }
  | { type: 'previewPrompt'; id: string; text: string; images: ImageAttachment[] }
  | { type: 'previewAnswer'; id: string; text: string };

export const toolItemId = (callId: string) => `tool:${callId}`;
export const fileItemId = (kind: 'write' | 'edit', callId: string) => `${kind}:${callId}`;

const blank = (s: string | undefined) => !s || s.trim() === '';

// The line count of a text as an editor shows it (a final line break does not start a line).
function lines(text: string): string[] {
  const t = text.endsWith('\n') ? text.slice(0, -1) : text;
  return t.split('\n');
}

// The diff shown while an edit streams, before the back end's own diff arrives.
export function synthesizeDiff(oldText: string, newText: string): string {
  const a = lines(oldText);
  const b = lines(newText);
  const head = `@@ -1,${Math.max(a.length, 1)} +1,${Math.max(b.length, 1)} @@`;
  return [head, ...a.map((l) => `-${l}`), ...b.map((l) => `+${l}`)].join('\n');
}

// An edit's result is a summary, a blank line and the diff; anything else keeps the synthetic one.
export function diffFromResult(result: string): string | undefined {
  const i = result.indexOf('\n\n');
  if (i < 0) return undefined;
  const rest = result.slice(i + 2);
  return rest.startsWith('@@') ? rest : undefined;
}

function decode(args: string): Record<string, unknown> | undefined {
  try {
    const v = JSON.parse(args);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

// The file change a write or edit call makes, when its arguments decode.
export function fileChangeOf(
  name: string,
  args: string,
  status: FileChange['status'],
): FileChange | undefined {
  if (name !== 'write' && name !== 'edit') return undefined;
  const a = decode(args);
  if (!a || typeof a.path !== 'string') return undefined;
  if (name === 'write') {
    if (typeof a.content !== 'string') return undefined;
    return { path: a.path, content: a.content, changeKind: 'write', status };
  }
  if (typeof a.old_text !== 'string' || typeof a.new_text !== 'string') return undefined;
  return { path: a.path, content: synthesizeDiff(a.old_text, a.new_text), changeKind: 'edit', status };
}

function shownImages(images: ImageAttachment[] | undefined): ShownImage[] | undefined {
  if (!images?.length) return undefined;
  const out: ShownImage[] = [];
  for (const im of images) {
    const mediaType = im.mediaType ?? '';
    if (im.data) out.push({ mediaType, src: `data:${mediaType || 'image/png'};base64,${im.data}` });
    else if (im.url) out.push({ mediaType, src: im.url });
  }
  return out.length ? out : undefined;
}

function messageItem(m: Message): ChatItem {
  const item: ChatItem = { id: m.id, role: m.role, content: m.content ?? '', streaming: false };
  if (m.reasoningContent) item.reasoningContent = m.reasoningContent;
  if (m.toolCallId) item.toolCallId = m.toolCallId;
  const images = shownImages(m.images);
  if (images) item.images = images;
  return item;
}

// Stored messages as chat items: an assistant message with tool calls keeps its text only when it
// has some, and each write or edit call that decodes shows as a finished file change.
export function itemsFromMessages(messages: Message[]): ChatItem[] {
  const out: ChatItem[] = [];
  for (const m of messages) {
    if (m.role === 'assistant' && m.toolCalls?.length) {
      if (!blank(m.content)) out.push(messageItem(m));
      for (const c of m.toolCalls) {
        const fc = fileChangeOf(c.name, c.arguments, 'complete');
        if (fc) {
          out.push({ id: fileItemId(fc.changeKind, c.id), role: 'assistant', content: '', streaming: false, fileChange: fc });
        }
      }
      continue;
    }
    out.push(messageItem(m));
  }
  return out;
}

// Whether an item is shown: tool messages never are, nor empty assistant leftovers.
export function isShown(item: ChatItem): boolean {
  if (item.role === 'tool') return false;
  if (item.role === 'assistant' && !item.toolActivity && !item.fileChange && !item.streaming) {
    return !blank(item.content) || !blank(item.reasoningContent);
  }
  return true;
}

export function shownItems(items: ChatItem[]): ChatItem[] {
  return items.filter(isShown);
}

// Whether an item is still in progress (the conversation shows the thinking dots otherwise).
export function isBusy(x: ChatItem): boolean {
  return (
    x.streaming ||
    x.toolActivity?.status === 'running' ||
    x.toolActivity?.status === 'awaiting' ||
    x.fileChange?.status === 'streaming'
  );
}

// What the conversation list draws: the shown items by id, with their index in the item list.
export interface ConversationLayout {
  rows: { id: string; index: number }[];
  busy: boolean;
}

export interface LayoutCache {
  items: ChatItem[];
  layout: ConversationLayout;
}

// The layout of items, keeping the previous one when only the content of one item changed (a
// streamed delta): the list then keeps its rows and only that item's row draws again.
export function conversationLayout(items: ChatItem[], prev?: LayoutCache): LayoutCache {
  if (prev && prev.items === items) return prev;
  if (prev && prev.items.length === items.length) {
    let changed = -1;
    let more = false;
    for (let i = items.length - 1; i >= 0; i--) {
      if (items[i] === prev.items[i]) continue;
      if (changed >= 0) {
        more = true;
        break;
      }
      changed = i;
    }
    const a = prev.items[changed];
    const b = items[changed];
    if (changed < 0 || (!more && a.id === b.id && isShown(a) === isShown(b) && isBusy(a) === isBusy(b))) {
      return { items, layout: prev.layout };
    }
  }
  const rows: { id: string; index: number }[] = [];
  let busy = false;
  items.forEach((x, index) => {
    if (isShown(x)) rows.push({ id: x.id, index });
    if (isBusy(x)) busy = true;
  });
  return { items, layout: { rows, busy } };
}

// The index of an item by id; new items are at the end, so look there first.
function indexOf(items: ChatItem[], id: string): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i].id === id) return i;
  return -1;
}

function replaceAt(items: ChatItem[], i: number, item: ChatItem): ChatItem[] {
  const next = items.slice();
  next[i] = item;
  return next;
}

function upsert(items: ChatItem[], item: ChatItem): ChatItem[] {
  const i = indexOf(items, item.id);
  return i < 0 ? [...items, item] : replaceAt(items, i, item);
}

function mapActivities(items: ChatItem[], fn: (a: ToolActivity) => ToolActivity): ChatItem[] {
  let changed = false;
  const next = items.map((it) => {
    if (!it.toolActivity) return it;
    const a = fn(it.toolActivity);
    if (a === it.toolActivity) return it;
    changed = true;
    return { ...it, toolActivity: a };
  });
  return changed ? next : items;
}

function completeStreamingFiles(items: ChatItem[]): ChatItem[] {
  let changed = false;
  const next = items.map((it) => {
    if (it.fileChange?.status !== 'streaming') return it;
    changed = true;
    return { ...it, fileChange: { ...it.fileChange, status: 'complete' as const } };
  });
  return changed ? next : items;
}

function failOpenActivities(items: ChatItem[], message: string): ChatItem[] {
  return mapActivities(items, (a) =>
    a.status === 'running' || a.status === 'awaiting' ? { ...a, status: 'error', error: message } : a,
  );
}

function appendDelta(items: ChatItem[], id: string, delta: string, field: 'content' | 'reasoningContent') {
  const i = indexOf(items, id);
  if (i < 0) {
    const item: ChatItem = { id, role: 'assistant', content: '', streaming: true };
    item[field] = delta;
    return [...items, item];
  }
  const cur = items[i];
  return replaceAt(items, i, { ...cur, [field]: (cur[field] ?? '') + delta, streaming: true });
}

function awaiting(items: ChatItem[], p: ToolApprovalPayload): ChatItem[] {
  const id = toolItemId(p.toolCallId);
  const i = indexOf(items, id);
  const prev = i >= 0 ? items[i].toolActivity : undefined;
  const activity: ToolActivity = {
    id: p.toolCallId,
    name: p.name || prev?.name || '',
    status: 'awaiting',
    arguments: p.arguments ?? prev?.arguments ?? '',
  };
  return upsert(items, { id, role: 'assistant', content: '', streaming: false, toolActivity: activity });
}

// The tool call a snapshot says is waiting for approval. Read leniently: any field whose name
// speaks of an approval and that holds a call id.
export function pendingApprovalOf(snap: ActiveSessionSnapshot): ToolApprovalPayload | undefined {
  for (const [key, v] of Object.entries(snap)) {
    if (!/approval/i.test(key) || !v || typeof v !== 'object') continue;
    const o = v as Record<string, unknown>;
    const id = o.toolCallId ?? o.id;
    if (typeof id !== 'string' || !id) continue;
    return {
      toolCallId: id,
      name: typeof o.name === 'string' ? o.name : '',
      arguments: typeof o.arguments === 'string' ? o.arguments : JSON.stringify(o.arguments ?? {}),
    };
  }
  return undefined;
}

function onEvent(s: AgentState, a: EventAction): AgentState {
  if (a.name === 'app:init_error') return { ...s, initError: a.data ?? '' };
  if (a.name === 'sessions:cleared') return { ...s, sessions: [], sessionId: '', error: '' };
  if (a.name === 'config:replaced') return s;
  const ev = a.data;
  if (!ev) return s;
  if (ev.sessionId && ev.sessionId !== s.sessionId) s = { ...s, sessionId: ev.sessionId };
  if (s.unanswered && answers(a)) s = { ...s, unanswered: false };
  switch (a.name) {
    case 'agent:text_delta':
    case 'agent:thinking_delta': {
      const p = a.data.payload;
      if (!p?.messageId) return s;
      const field = a.name === 'agent:text_delta' ? 'content' : 'reasoningContent';
      return { ...s, items: appendDelta(s.items, p.messageId, p.delta ?? '', field) };
    }
    case 'agent:message_end': {
      const m = a.data.payload?.message;
      if (!m?.id) return s;
      if (m.role === 'assistant' && blank(m.content) && blank(m.reasoningContent)) {
        const i = indexOf(s.items, m.id);
        return i < 0 ? s : { ...s, items: s.items.filter((_, j) => j !== i) };
      }
      return { ...s, items: upsert(s.items, messageItem(m)) };
    }
    case 'agent:tool_call_start': {
      const c = a.data.payload?.toolCall;
      if (!c?.id) return s;
      const fc = fileChangeOf(c.name, c.arguments, 'streaming');
      if (fc) {
        const item = { id: fileItemId(fc.changeKind, c.id), role: 'assistant' as const, content: '', streaming: false, fileChange: fc };
        return { ...s, items: upsert(s.items, item) };
      }
      const id = toolItemId(c.id);
      const prev = s.items[indexOf(s.items, id)]?.toolActivity;
      const activity: ToolActivity = { id: c.id, name: c.name, status: prev?.status === 'awaiting' ? 'awaiting' : 'running', arguments: c.arguments ?? '' };
      return { ...s, items: upsert(s.items, { id, role: 'assistant', content: '', streaming: false, toolActivity: activity }) };
    }
    case 'agent:tool_call_end': {
      const p = a.data.payload;
      if (!p?.toolCallId) return s;
      if (p.name === 'write' || p.name === 'edit') {
        const i = indexOf(s.items, fileItemId(p.name, p.toolCallId));
        if (i >= 0) {
          const fc = s.items[i].fileChange!;
          const next: FileChange = p.error
            ? { ...fc, status: 'error', error: p.error }
            : { ...fc, status: 'complete', content: (p.name === 'edit' && diffFromResult(p.result ?? '')) || fc.content };
          return { ...s, items: replaceAt(s.items, i, { ...s.items[i], fileChange: next }) };
        }
      }
      const id = toolItemId(p.toolCallId);
      const prev = s.items[indexOf(s.items, id)]?.toolActivity;
      const activity: ToolActivity = {
        id: p.toolCallId,
        name: p.name || prev?.name || '',
        status: p.error ? 'error' : 'done',
        arguments: prev?.arguments ?? '',
        result: p.result ?? '',
        error: p.error,
      };
      return { ...s, items: upsert(s.items, { id, role: 'assistant', content: '', streaming: false, toolActivity: activity }) };
    }
    case 'agent:tool_approval': {
      const p = a.data.payload;
      if (!p?.toolCallId) return s;
      return { ...s, items: awaiting(s.items, p) };
    }
    case 'agent:turn_end': {
      // Nothing streams after its turn has ended, even when a message's end was never seen.
      let items = completeStreamingFiles(s.items);
      if (items.some((it) => it.streaming)) items = items.map((it) => (it.streaming ? { ...it, streaming: false } : it));
      return items === s.items ? s : { ...s, items };
    }
    case 'agent:queue': {
      const q = a.data.payload;
      return q ? queueState(s, q) : s;
    }
    case 'agent:recovering': {
      const p = a.data.payload;
      return { ...s, notice: p?.message ?? '', sessionId: p?.sessionId || s.sessionId, running: true };
    }
    case 'agent:error': {
      const message = a.data.payload?.message ?? '';
      const failed = s.unanswered ? { unanswered: false, failedSends: s.failedSends + 1 } : {};
      return { ...s, ...failed, error: message, items: failOpenActivities(s.items, message) };
    }
  }
  return s;
}

// Whether an event shows the model answering, or the turn over.
function answers(a: EventAction): boolean {
  switch (a.name) {
    case 'agent:text_delta':
    case 'agent:thinking_delta':
    case 'agent:tool_call_start':
    case 'agent:turn_end':
      return true;
    case 'agent:message_end':
      return a.data?.payload?.message?.role === 'assistant';
  }
  return false;
}

function queueState(s: AgentState, q: QueueStatus): AgentState {
  const queue = q.pending ?? [];
  return { ...s, queue, queueCount: queue.length, running: !!q.running };
}

export function agentReducer(s: AgentState, a: AgentAction): AgentState {
  switch (a.type) {
    case 'event':
      return onEvent(s, a);
    case 'initError':
      return { ...s, initError: a.text };
    case 'autoApprove':
      return {
        ...s,
        autoApprove: a.on,
        items: a.on ? mapActivities(s.items, (x) => (x.status === 'awaiting' ? { ...x, status: 'running' } : x)) : s.items,
      };
    case 'sessions':
      return { ...s, sessions: a.list };
    case 'queueStatus':
      return queueState(s, a.status);
    case 'snapshot': {
      const snap = a.snapshot;
      const running = snap.phase !== 'idle';
      let items = itemsFromMessages(snap.messages ?? []);
      if (running && snap.sessionId === s.sessionId) {
        // What streamed in before the snapshot arrived and is not stored yet stays.
        const stored = new Set(items.map((x) => x.id));
        items = [...items, ...s.items.filter((x) => !stored.has(x.id) && (x.streaming || x.toolActivity || x.fileChange))];
      }
      const pending = running ? pendingApprovalOf(snap) : undefined;
      if (pending && !s.autoApprove) items = awaiting(items, pending);
      return {
        ...s,
        sessionId: snap.sessionId ?? '',
        items,
        running,
        notice: snap.recoveryNotice || s.notice,
      };
    }
    case 'loaded':
      return { ...s, sessionId: a.sessionId, items: itemsFromMessages(a.messages), error: '' };
    case 'newSession':
      return { ...s, items: [], sessionId: '', error: '' };
    case 'sendStart':
      // Sent while nothing runs or waits, the prompt runs at once: its turn is this send's.
      return { ...s, running: true, error: '', unanswered: !s.running && s.queueCount === 0 };
    case 'sendFailed':
      return { ...s, running: a.wasRunning, error: a.message, unanswered: false };
    case 'abort':
      return {
        ...s,
        unanswered: false,
        items: completeStreamingFiles(failOpenActivities(s.items, 'aborted')),
        queue: [],
        queueCount: 0,
      };
    case 'approve':
      if (!a.approved) return s;
      return {
        ...s,
        items: mapActivities(s.items, (x) => (x.id === a.toolCallId && x.status === 'awaiting' ? { ...x, status: 'running' } : x)),
      };
    case 'error':
      return { ...s, error: a.text };
    case 'dismissNotice':
      return { ...s, notice: '' };
    case 'sessionDeleted':
      return a.id === s.sessionId ? { ...s, items: [], sessionId: '' } : s;
    case 'previewPrompt': {
      const item = messageItem({ id: a.id, role: 'user', content: a.text, images: a.images, createdAt: '' });
      return { ...s, items: [...s.items, item], running: true, error: '' };
    }
    case 'previewAnswer':
      return { ...s, items: [...s.items, { id: a.id, role: 'assistant', content: a.text, streaming: false }], running: false };
  }
}

// Closes a code fence left open by a message that is still streaming, so the code shows as code.
export function balanceFences(text: string): string {
  let open: { ch: string; len: number } | undefined;
  for (const line of text.split('\n')) {
    const m = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(line);
    if (!m) continue;
    const ch = m[1][0];
    const len = m[1].length;
    if (!open) {
      // A backtick fence's info string may not contain a backtick.
      if (ch === '`' && m[2].includes('`')) continue;
      open = { ch, len };
    } else if (ch === open.ch && len >= open.len && m[2].trim() === '') {
      open = undefined;
    }
  }
  if (!open) return text;
  return `${text}${text.endsWith('\n') ? '' : '\n'}${open.ch.repeat(open.len)}`;
}
