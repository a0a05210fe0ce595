// Model text as Markdown. See markdown.ts for what is allowed through.
import { memo, useEffect, useLayoutEffect, useMemo, useRef } from 'react';
import { balanceFences } from '../store/agent';
import { copyText } from './clipboard';
import { renderBlock, splitBlocks } from './markdown';

const diagrams = new Map<string, string>(); // source → image URL, kept across remounts

function isDark() {
  return document.documentElement.dataset.theme === 'dark';
}

// Takes the placeholders of one kind with their sources, synchronously: a render of the same
// element that starts meanwhile (the next delta, the end of the stream) finds nothing left to take.
function take(root: HTMLElement, kind: string): [HTMLElement, string][] {
  return [...root.querySelectorAll<HTMLElement>(`[data-pending="${kind}"]`)].map((el) => {
    el.removeAttribute('data-pending');
    return [el, el.textContent ?? ''];
  });
}

async function renderPending(root: HTMLElement, streaming: boolean) {
  const math = take(root, 'math');
  if (math.length) {
    const { renderMath } = await import('./lazy/math');
    for (const [el, tex] of math) renderMath(el, tex);
  }
  // A diagram is drawn once its source is whole.
  if (streaming) return;
  for (const [el, source] of take(root, 'mermaid')) {
    const key = `${isDark()}\n${source}`;
    try {
      let url = diagrams.get(key);
      if (!url) {
        const { renderDiagram } = await import('./lazy/diagram');
        url = await renderDiagram(source, isDark());
        diagrams.set(key, url);
      }
      const img = document.createElement('img');
      img.alt = '图表';
      img.className = 'diagram';
      img.src = url;
      el.replaceChildren(img);
    } catch (e) {
      const pre = document.createElement('pre');
      pre.className = 'diagram-error';
      pre.textContent = source;
      const note = document.createElement('div');
      note.className = 'diagram-note';
      note.textContent = `图表无法显示：${e instanceof Error ? e.message : String(e)}`;
      el.replaceChildren(note, pre);
    }
  }
}

interface Shown {
  key: string;
  nodes: ChildNode[];
}

export const Markdown = memo(function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const shown = useRef<Shown[]>([]);
  const blocks = useMemo(() => splitBlocks(streaming ? balanceFences(text) : text), [text, streaming]);
  // The page keeps the nodes of every block that did not change; a streamed delta replaces the
  // last block only (React does not manage this element's children).
  useLayoutEffect(() => {
    const root = ref.current;
    if (!root) return;
    const old = shown.current;
    let same = 0;
    while (same < old.length && same < blocks.length && old[same].key === blocks[same].key) same++;
    for (const b of old.slice(same)) for (const n of b.nodes) n.remove();
    const next = old.slice(0, same);
    for (const b of blocks.slice(same)) {
      const frag = renderBlock(b);
      next.push({ key: b.key, nodes: [...frag.childNodes] });
      root.append(frag);
    }
    shown.current = next;
  }, [blocks]);
  useEffect(() => {
    if (ref.current) void renderPending(ref.current, streaming);
  }, [blocks, streaming]);
  return (
    <div
      ref={ref}
      className="markdown"
      onClick={(e) => {
        const target = e.target as HTMLElement;
        const copy = target.closest('button.copy-code');
        if (copy) {
          const code = copy.closest('pre')?.querySelector('code')?.textContent ?? '';
          void copyText(code).then(() => {
            copy.textContent = '已复制';
            setTimeout(() => (copy.textContent = '复制'), 1500);
          });
          return;
        }
        const a = target.closest('a');
        if (a && !/^(https?:|mailto:)/i.test(a.getAttribute('href') ?? '')) e.preventDefault();
      }}
    />
  );
});
