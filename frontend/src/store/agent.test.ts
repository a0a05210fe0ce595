import { describe, expect, it } from 'vitest';
import type { Events, Message } from '../bridge/types';
import {
  agentReducer,
  balanceFences,
  conversationLayout,
  initialAgentState,
  itemsFromMessages,
  shownItems,
  synthesizeDiff,
  type AgentAction,
  type AgentState,
  type ChatItem,
} from './agent';
import { checkImages } from './images';

const msg = (id: string, role: Message['role'], content: string, extra: Partial<Message> = {}): Message => ({
  id,
  role,
  content,
  createdAt: '2026-01-01T00:00:00Z',
  ...extra,
});

function ev<K extends keyof Events>(name: K, type: string, payload: unknown, sessionId = 's1'): AgentAction {
  return { type: 'event', name, data: { type, sessionId, payload } as Events[K] } as AgentAction;
}

const run = (actions: AgentAction[], from: AgentState = initialAgentState) => actions.reduce(agentReducer, from);
const item = (s: AgentState, id: string) => s.items.find((x) => x.id === id);

describe('agent reducer: the events of a turn', () => {
  it('streams text and thinking into one item, replaced by the final message', () => {
    let s = run([
      ev('agent:message_end', 'message_end', { message: msg('u1', 'user', '你好') }),
      ev('agent:thinking_delta', 'thinking_delta', { messageId: 'a1', delta: '想' }),
      ev('agent:text_delta', 'text_delta', { messageId: 'a1', delta: '你' }),
      ev('agent:text_delta', 'text_delta', { messageId: 'a1', delta: '好' }),
    ]);
    expect(s.sessionId).toBe('s1');
    expect(item(s, 'a1')).toEqual({ id: 'a1', role: 'assistant', content: '你好', reasoningContent: '想', streaming: true });
    s = agentReducer(s, ev('agent:message_end', 'message_end', { message: msg('a1', 'assistant', '你好！', { reasoningContent: '想' }) }));
    expect(s.items.map((x) => [x.id, x.content, x.streaming])).toEqual([
      ['u1', '你好', false],
      ['a1', '你好！', false],
    ]);
  });

  it('an assistant message that ends blank leaves no bubble', () => {
    const s = run([
      ev('agent:text_delta', 'text_delta', { messageId: 'a1', delta: ' ' }),
      ev('agent:message_end', 'message_end', { message: msg('a1', 'assistant', '  ', { toolCalls: [{ id: 'c', name: 'bash', arguments: '{}' }] }) }),
    ]);
    expect(s.items).toEqual([]);
  });

  it('user images become data URLs', () => {
    const s = run([
      ev('agent:message_end', 'message_end', {
        message: msg('u1', 'user', '看图', { images: [{ mediaType: 'image/png', data: 'AAAA' }] }),
      }),
    ]);
    expect(item(s, 'u1')?.images).toEqual([{ mediaType: 'image/png', src: 'data:image/png;base64,AAAA' }]);
  });

  it('a tool call runs, waits for approval, is allowed and ends; an error fails what is open', () => {
    let s = run([
      ev('agent:tool_call_start', 'tool_call_start', { toolCall: { id: 'c1', name: 'bash', arguments: '{"command":"ls"}' } }),
    ]);
    expect(item(s, 'tool:c1')?.toolActivity).toEqual({ id: 'c1', name: 'bash', status: 'running', arguments: '{"command":"ls"}' });
    s = agentReducer(s, { type: 'event', name: 'agent:tool_approval', data: { type: 'tool_approval', payload: { toolCallId: 'c1', name: 'bash', arguments: '{"command":"ls"}' } } });
    expect(item(s, 'tool:c1')?.toolActivity?.status).toBe('awaiting');
    s = agentReducer(s, { type: 'approve', toolCallId: 'c1', approved: true });
    expect(item(s, 'tool:c1')?.toolActivity?.status).toBe('running');
    s = agentReducer(s, ev('agent:tool_call_end', 'tool_call_end', { toolCallId: 'c1', name: 'bash', result: 'a.txt' }));
    expect(item(s, 'tool:c1')?.toolActivity).toMatchObject({ status: 'done', result: 'a.txt' });

    // An approval for a call never seen starts is created; an error fails it and the running one.
    s = run(
      [
        { type: 'event', name: 'agent:tool_approval', data: { type: 'tool_approval', payload: { toolCallId: 'c2', name: 'act_ui', arguments: '{}' } } },
        ev('agent:tool_call_start', 'tool_call_start', { toolCall: { id: 'c3', name: 'grep', arguments: '{}' } }),
        ev('agent:error', 'error', { code: 'provider', message: 'llm chat: 500' }),
      ],
      s,
    );
    expect(s.error).toBe('llm chat: 500');
    expect([item(s, 'tool:c1'), item(s, 'tool:c2'), item(s, 'tool:c3')].map((x) => [x?.toolActivity?.status, x?.toolActivity?.error])).toEqual([
      ['done', undefined],
      ['error', 'llm chat: 500'],
      ['error', 'llm chat: 500'],
    ]);
  });

  it('write and edit calls are file changes; the edit diff is replaced by the result diff', () => {
    const editArgs = JSON.stringify({ path: 'src/a.ts', old_text: 'a\nb\nc', new_text: 'x\ny' });
    let s = run([
      ev('agent:tool_call_start', 'tool_call_start', { toolCall: { id: 'w', name: 'write', arguments: JSON.stringify({ path: 'n.md', content: '# hi' }) } }),
      ev('agent:tool_call_start', 'tool_call_start', { toolCall: { id: 'e', name: 'edit', arguments: editArgs } }),
      ev('agent:tool_call_start', 'tool_call_start', { toolCall: { id: 'bad', name: 'write', arguments: '{"path":' } }),
    ]);
    expect(item(s, 'write:w')?.fileChange).toEqual({ path: 'n.md', content: '# hi', changeKind: 'write', status: 'streaming' });
    expect(item(s, 'edit:e')?.fileChange?.content).toBe('@@ -1,3 +1,2 @@\n-a\n-b\n-c\n+x\n+y');
    expect(item(s, 'tool:bad')?.toolActivity?.status).toBe('running');
    s = run(
      [
        ev('agent:tool_call_end', 'tool_call_end', { toolCallId: 'e', name: 'edit', result: 'Edited src/a.ts\n\n@@ -2,1 +2,1 @@\n-b\n+y' }),
        ev('agent:tool_call_end', 'tool_call_end', { toolCallId: 'w', name: 'write', result: '', error: 'permission denied' }),
      ],
      s,
    );
    expect(item(s, 'edit:e')?.fileChange).toMatchObject({ status: 'complete', content: '@@ -2,1 +2,1 @@\n-b\n+y' });
    expect(item(s, 'write:w')?.fileChange).toMatchObject({ status: 'error', error: 'permission denied' });
  });

  it('the end of a turn completes streaming file changes and stops every blinking cursor', () => {
    const s = run([
      ev('agent:tool_call_start', 'tool_call_start', { toolCall: { id: 'w', name: 'write', arguments: '{"path":"a","content":"b"}' } }),
      ev('agent:text_delta', 'text_delta', { messageId: 'a1', delta: 'half' }),
      ev('agent:turn_end', 'turn_end', { sessionId: 's1' }),
    ]);
    expect(item(s, 'write:w')?.fileChange?.status).toBe('complete');
    expect(item(s, 'a1')?.streaming).toBe(false);
  });

  it('queue, recovery, init error and a cleared session list', () => {
    let s = run([
      { type: 'event', name: 'agent:queue', data: { type: 'queue', payload: { running: true, pending: [{ id: 'q', text: 't', approved: false }] } } },
    ]);
    expect([s.running, s.queueCount, s.queue[0].id]).toEqual([true, 1, 'q']);
    s = run(
      [
        { type: 'event', name: 'agent:queue', data: { type: 'queue', payload: { running: false } } },
        ev('agent:recovering', 'recovering', { sessionId: 's9', message: '已恢复中断的任务', retried: true }, ''),
        { type: 'event', name: 'app:init_error', data: 'open session store: disk full' },
        { type: 'sessions', list: [{ id: 's9', title: 't', updatedAt: '' }] },
        { type: 'error', text: 'x' },
      ],
      s,
    );
    expect([s.running, s.queueCount, s.notice, s.sessionId, s.initError]).toEqual([true, 0, '已恢复中断的任务', 's9', 'open session store: disk full']);
    s = agentReducer(s, { type: 'event', name: 'sessions:cleared', data: null });
    expect([s.sessions, s.sessionId, s.error]).toEqual([[], '', '']);
  });
});

describe('agent reducer: user actions', () => {
  const busy = run([
    { type: 'event', name: 'agent:queue', data: { type: 'queue', payload: { running: true, pending: [{ id: 'q', text: 't', approved: true }] } } },
    { type: 'event', name: 'agent:tool_approval', data: { type: 'tool_approval', payload: { toolCallId: 'c1', name: 'bash', arguments: '{}' } } },
    ev('agent:tool_call_start', 'tool_call_start', { toolCall: { id: 'w', name: 'write', arguments: '{"path":"a","content":"b"}' } }),
  ]);

  it('stop fails open activities with "aborted", completes file changes and empties the queue', () => {
    const s = agentReducer(busy, { type: 'abort' });
    expect(item(s, 'tool:c1')?.toolActivity).toMatchObject({ status: 'error', error: 'aborted' });
    expect(item(s, 'write:w')?.fileChange?.status).toBe('complete');
    expect([s.queue, s.queueCount]).toEqual([[], 0]);
  });

  it('a failed send keeps the running state it found', () => {
    const idle = run([{ type: 'sendStart' }, { type: 'sendFailed', message: 'harness not initialized', wasRunning: false }]);
    expect([idle.running, idle.error]).toEqual([false, 'harness not initialized']);
    const still = run([{ type: 'sendStart' }, { type: 'sendFailed', message: 'image 1: empty', wasRunning: true }], busy);
    expect([still.running, still.error]).toEqual([true, 'image 1: empty']);
  });

  it('a turn that fails before any answer counts as a failed send, only for a prompt sent while idle', () => {
    const err = ev('agent:error', 'error', { code: 'turn', message: 'llm chat: no API key configured for provider "openai"' });
    const user = ev('agent:message_end', 'message_end', { message: msg('u1', 'user', '你好') });
    const cases: [string, AgentAction[], AgentState, number][] = [
      ['fails before an answer', [{ type: 'sendStart' }, user, err], initialAgentState, 1],
      ['fails after some text', [{ type: 'sendStart' }, user, ev('agent:text_delta', 'text_delta', { messageId: 'a1', delta: '好' }), err], initialAgentState, 0],
      ['fails after a tool call', [{ type: 'sendStart' }, ev('agent:tool_call_start', 'tool_call_start', { toolCall: { id: 'c', name: 'glob', arguments: '{}' } }), err], initialAgentState, 0],
      ['sent while a turn ran: it waits in the queue', [{ type: 'sendStart' }, err], busy, 0],
      ['the turn ended; a later error is not this send\'s', [{ type: 'sendStart' }, ev('agent:turn_end', 'turn_end', {}), err], initialAgentState, 0],
      ['the send itself failed: the composer keeps the text already', [{ type: 'sendStart' }, { type: 'sendFailed', message: 'x', wasRunning: false }, err], initialAgentState, 0],
    ];
    for (const [name, actions, from, want] of cases) expect(run(actions, from).failedSends - from.failedSends, name).toBe(want);
  });

  it('turning auto-approve on lets waiting calls run; a refusal changes nothing before the result', () => {
    expect(item(agentReducer(busy, { type: 'approve', toolCallId: 'c1', approved: false }), 'tool:c1')?.toolActivity?.status).toBe('awaiting');
    const s = agentReducer(busy, { type: 'autoApprove', on: true });
    expect([s.autoApprove, item(s, 'tool:c1')?.toolActivity?.status]).toEqual([true, 'running']);
  });

  it('new session, load and deleting the current session', () => {
    let s = agentReducer(busy, { type: 'newSession' });
    expect([s.items, s.sessionId]).toEqual([[], '']);
    s = agentReducer(s, { type: 'loaded', sessionId: 's2', messages: [msg('u', 'user', 'hi')] });
    expect([s.sessionId, s.items.length]).toEqual(['s2', 1]);
    expect(agentReducer(s, { type: 'sessionDeleted', id: 'other' })).toBe(s);
    expect(agentReducer(s, { type: 'sessionDeleted', id: 's2' }).items).toEqual([]);
  });

  it('a snapshot mid-turn shows the stored messages, the waiting approval and keeps what streams', () => {
    const streaming = run([ev('agent:text_delta', 'text_delta', { messageId: 'a2', delta: '正在' })]);
    const s = agentReducer(streaming, {
      type: 'snapshot',
      snapshot: {
        sessionId: 's1',
        phase: 'turn',
        messages: [msg('u', 'user', 'ls'), msg('a1', 'assistant', '', { toolCalls: [{ id: 'c1', name: 'bash', arguments: '{"command":"ls"}' }] })],
        recoveryNotice: '上次任务已恢复',
        pendingApproval: { toolCallId: 'c1', name: 'bash', arguments: '{"command":"ls"}' },
      },
    });
    expect(s.items.map((x) => x.id)).toEqual(['u', 'a2', 'tool:c1']);
    expect(item(s, 'tool:c1')?.toolActivity).toMatchObject({ status: 'awaiting', name: 'bash' });
    expect([s.running, s.notice]).toEqual([true, '上次任务已恢复']);
    // Idle: nothing half-streamed survives a reload.
    const idle = agentReducer(streaming, { type: 'snapshot', snapshot: { sessionId: 's1', phase: 'idle', messages: [] } });
    expect([idle.items, idle.running]).toEqual([[], false]);
  });
});

describe('stored messages and the display filter', () => {
  it('tool calls contribute text only when present and a file change per decodable write/edit', () => {
    const items = itemsFromMessages([
      msg('u', 'user', 'go'),
      msg('a1', 'assistant', ' ', {
        toolCalls: [
          { id: 'c1', name: 'bash', arguments: '{}' },
          { id: 'c2', name: 'write', arguments: '{"path":"a.txt","content":"x"}' },
          { id: 'c3', name: 'edit', arguments: '{"path":"a.txt"}' },
        ],
      }),
      msg('t1', 'tool', 'ok', { toolCallId: 'c1' }),
      msg('a2', 'assistant', '好了', { toolCalls: [{ id: 'c4', name: 'edit', arguments: '{"path":"b","old_text":"1","new_text":"2"}' }] }),
    ]);
    expect(items.map((x) => x.id)).toEqual(['u', 'write:c2', 't1', 'a2', 'edit:c4']);
    expect(items[1].fileChange?.status).toBe('complete');
    expect(shownItems(items).map((x) => x.id)).toEqual(['u', 'write:c2', 'a2', 'edit:c4']);
  });

  it('hides tool messages and empty finished assistant items', () => {
    const base = { role: 'assistant' as const, content: '', streaming: false };
    const cases: [ChatItem, boolean][] = [
      [{ ...base, id: 'a', role: 'tool', content: 'x' }, false],
      [{ ...base, id: 'b' }, false],
      [{ ...base, id: 'c', streaming: true }, true],
      [{ ...base, id: 'd', reasoningContent: '想' }, true],
      [{ ...base, id: 'e', toolActivity: { id: 'e', name: 'x', status: 'done', arguments: '' } }, true],
      [{ ...base, id: 'f', role: 'user' }, true],
    ];
    for (const [it, shown] of cases) expect(shownItems([it]).length === 1, it.id).toBe(shown);
  });
});

describe('the conversation layout', () => {
  it('keeps its rows while a delta only grows the streaming answer, and lays out again otherwise', () => {
    let s = run([
      ev('agent:message_end', 'message_end', { message: msg('u1', 'user', '问') }),
      ev('agent:message_end', 'message_end', { message: msg('t1', 'tool', 'hidden') }),
      ev('agent:text_delta', 'text_delta', { messageId: 'a1', delta: '答' }),
    ]);
    const first = conversationLayout(s.items);
    expect(first.layout).toEqual({ rows: [{ id: 'u1', index: 0 }, { id: 'a1', index: 2 }], busy: true });

    s = run([ev('agent:text_delta', 'text_delta', { messageId: 'a1', delta: '案' })], s);
    const second = conversationLayout(s.items, first);
    expect(second.layout).toBe(first.layout);
    expect(conversationLayout(s.items, second)).toBe(second);

    // The answer ends: nothing is busy any more. A new item: a new row.
    s = run([ev('agent:message_end', 'message_end', { message: msg('a1', 'assistant', '答案') })], s);
    const ended = conversationLayout(s.items, second);
    expect(ended.layout).toEqual({ rows: first.layout.rows, busy: false });
    s = run([ev('agent:tool_call_start', 'tool_call_start', { toolCall: { id: 'c1', name: 'bash', arguments: '{}' } })], s);
    expect(conversationLayout(s.items, ended).layout.rows.map((r) => r.id)).toEqual(['u1', 'a1', 'tool:c1']);

    // An answer that ends blank disappears from the rows although the list keeps its length.
    const blank = run([
      ev('agent:text_delta', 'text_delta', { messageId: 'a2', delta: ' ' }),
    ], s);
    const before = conversationLayout(blank.items);
    const gone = run([ev('agent:turn_end', 'turn_end', { sessionId: 's1' })], blank);
    expect(conversationLayout(gone.items, before).layout.rows.map((r) => r.id)).toEqual(['u1', 'a1', 'tool:c1']);
  });
});

describe('helpers', () => {
  it('synthesizes a diff with line counts of at least one', () => {
    expect(synthesizeDiff('', 'a\n')).toBe('@@ -1,1 +1,1 @@\n-\n+a');
    expect(synthesizeDiff('a\nb\nc\n', 'a\nb')).toBe('@@ -1,3 +1,2 @@\n-a\n-b\n-c\n+a\n+b');
  });

  it('closes an open fence and leaves balanced text alone', () => {
    const cases: [string, string][] = [
      ['```js\nlet a', '```js\nlet a\n```'],
      ['```\na\n```', '```\na\n```'],
      ['text ```inline``` text', 'text ```inline``` text'],
      ['~~~~\ncode\n~~~', '~~~~\ncode\n~~~\n~~~~'],
      ['````md\n```\nin\n```\n', '````md\n```\nin\n```\n````'],
      ['```a\n```\n```b\n', '```a\n```\n```b\n```'],
    ];
    for (const [input, want] of cases) expect(balanceFences(input), input).toBe(want);
  });

  it('checks images: types, size, at most six', () => {
    const png = { type: 'image/png', size: 10 };
    expect(checkImages(0, Array(7).fill(png))).toMatchObject({ error: '最多 6 张图片' });
    expect(checkImages(0, Array(7).fill(png)).take.length).toBe(6);
    expect(checkImages(5, [png, png]).take.length).toBe(1);
    expect(checkImages(0, [{ type: 'image/bmp', size: 1 }, png])).toEqual({ take: [png], error: '不支持的图片格式: image/bmp' });
    expect(checkImages(0, [{ type: 'image/webp', size: 8 * 1024 * 1024 + 1 }])).toEqual({ take: [], error: '图片超过 8 MiB' });
    expect(checkImages(0, [{ type: 'image/gif', size: 8 * 1024 * 1024 }]).take.length).toBe(1);
  });
});
