import { describe, expect, it } from 'vitest';
import type { Message } from './bridge/types';
import { addDelta, endMessage } from './conversation';

const msg = (id: string, role: Message['role'], content: string): Message => ({
  id,
  role,
  content,
  createdAt: '2026-01-01T00:00:00Z',
});

describe('conversation', () => {
  it('streams pieces into one message that the final message then replaces', () => {
    let list = endMessage([], msg('u1', 'user', '你好'));
    list = addDelta(list, 'a1', '你');
    list = addDelta(list, 'a1', '好');
    expect(list).toEqual([
      { id: 'u1', role: 'user', content: '你好', streaming: false },
      { id: 'a1', role: 'assistant', content: '你好', streaming: true },
    ]);
    list = endMessage(list, msg('a1', 'assistant', '你好！'));
    list = endMessage(list, msg('t1', 'tool', 'ok'));
    expect(list.map((m) => [m.id, m.content, m.streaming])).toEqual([
      ['u1', '你好', false],
      ['a1', '你好！', false],
      ['t1', 'ok', false],
    ]);
  });
});
