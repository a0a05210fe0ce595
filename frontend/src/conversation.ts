// The shown conversation, built from the streamed events.
import type { Message, Role } from './bridge/types';

export interface ShownMessage {
  id: string;
  role: Role;
  content: string;
  streaming: boolean;
}

// A piece of streamed answer text: appended to its message, which appears with its first piece.
export function addDelta(list: ShownMessage[], messageId: string, delta: string): ShownMessage[] {
  const i = list.findIndex((m) => m.id === messageId);
  if (i < 0) return [...list, { id: messageId, role: 'assistant', content: delta, streaming: true }];
  const next = list.slice();
  next[i] = { ...list[i], content: list[i].content + delta };
  return next;
}

// A final message replaces what was streamed for it.
export function endMessage(list: ShownMessage[], m: Message): ShownMessage[] {
  const shown: ShownMessage = { id: m.id, role: m.role, content: m.content, streaming: false };
  const i = list.findIndex((x) => x.id === m.id);
  if (i < 0) return [...list, shown];
  const next = list.slice();
  next[i] = shown;
  return next;
}
