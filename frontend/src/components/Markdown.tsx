// Model text as Markdown. See markdown.ts for what is allowed through.
import { memo, useEffect, useMemo, useRef } from 'react';
import { balanceFences } from '../store/agent';
import { copyText } from './clipboard';
import { renderMarkdown } from './markdown';

const diagrams = new Map<string, string>(); // source → image URL, kept across remounts

function isDark() {
  return document.documentElement.dataset.theme === 'dark';
}

async function renderPending(root: HTMLElement, streaming: boolean) {
  const math = root.querySelectorAll<HTMLElement>('[data-pending="math"]');
  if (math.length) {
    const { renderMath } = await import('./lazy/math');
    for (const el of math) {
      el.removeAttribute('data-pending');
      renderMath(el);
    }
  }
  // A diagram is drawn once its source is whole.
  if (streaming) return;
  const blocks = root.querySelectorAll<HTMLElement>('[data-pending="mermaid"]');
  for (const el of blocks) {
    el.removeAttribute('data-pending');
    const source = el.textContent ?? '';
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

export const Markdown = memo(function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const html = useMemo(() => renderMarkdown(streaming ? balanceFences(text) : text), [text, streaming]);
  useEffect(() => {
    if (ref.current) void renderPending(ref.current, streaming);
  }, [html, streaming]);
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
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
});
