import { describe, expect, it } from 'vitest';
import { blocksHtml, splitBlocks } from './markdown';

// What the page does while an answer streams: keep the blocks whose key did not change, render the
// rest. Whatever the order of arrival, the result must be what rendering the whole text gives.
function streamed(text: string, step: number): { shown: string; whole: string }[] {
  let kept: { key: string; html: string }[] = [];
  const out = [];
  for (let end = 1; end <= text.length; end += step) {
    const prefix = text.slice(0, end);
    const blocks = splitBlocks(prefix);
    let same = 0;
    while (same < kept.length && same < blocks.length && kept[same].key === blocks[same].key) same++;
    kept = [...kept.slice(0, same), ...blocks.slice(same).map((b) => ({ key: b.key, html: blocksHtml([b]) }))];
    out.push({ shown: kept.map((k) => k.html).join(''), whole: blocksHtml(splitBlocks(prefix)) });
  }
  return out;
}

describe('markdown blocks', () => {
  const docs: [string, string][] = [
    ['paragraphs, a heading underlined later', '第一段\n\n第二段\n继续\n---\n\n结尾'],
    ['a tight list that turns loose', '- 一\n- 二\n\n- 三\n\n后文'],
    ['a paragraph that becomes a table', '| 列 | 值 |\n|---|---|\n| a | 1 |\n\n完'],
    ['a fence, math and a quote', '```ts\nconst x = 1;\n```\n\n$$\na^2\n$$\n\n> 引用\n> 二行\n\n$x$ 行内'],
    ['a link whose reference comes last', '见 [文档][d] 与 [另一个][e]。\n\n中间\n\n[d]: https://example.com/d\n[e]: https://example.com/e'],
  ];
  it.each(docs)('%s renders the same streamed as whole', (_name, text) => {
    for (const step of [1, 3]) {
      for (const { shown, whole } of streamed(text, step)) expect(shown).toBe(whole);
    }
  });

  it('splits at top-level blocks only', () => {
    const blocks = splitBlocks('# 标题\n\n- a\n  - b\n\n| x |\n|---|\n| 1 |\n');
    expect(blocks.map((b) => b.tokens[0].type)).toEqual(['heading_open', 'bullet_list_open', 'table_open']);
  });
});
