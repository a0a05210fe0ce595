// Scripted model answers for the provider server: OpenAI chat-completion streams written to
// temporary files, one file per model request.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir } from './helpers.mjs';

const chunk = (delta, finish = null) =>
  `data: ${JSON.stringify({ id: 'chatcmpl-e2e', object: 'chat.completion.chunk', model: 'gpt-4o', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

// An answer streamed in the given pieces.
export function textAnswer(pieces) {
  const list = Array.isArray(pieces) ? pieces : [pieces];
  return [chunk({ role: 'assistant', content: '' }), ...list.map((p) => chunk({ content: p })), chunk({}, 'stop'), 'data: [DONE]\n\n'].join('');
}

// One tool call with its arguments.
export function toolCall(name, args, id = `call_${name}_${Math.random().toString(16).slice(2, 10)}`) {
  return [
    chunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: '' } }] }),
    chunk({ tool_calls: [{ index: 0, function: { arguments: JSON.stringify(args) } }] }),
    chunk({}, 'tool_calls'),
    'data: [DONE]\n\n',
  ].join('');
}

// Writes the streams as files; returns their paths in order.
export function scripts(...streams) {
  const dir = tempDir('tovi-e2e-sse-');
  return streams.map((s, i) => {
    const p = join(dir, `${i}.sse`);
    writeFileSync(p, s);
    return p;
  });
}
