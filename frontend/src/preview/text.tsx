// Text files: Markdown rendered by the app's one safe renderer, HTML and code as highlighted
// source, anything else plain. Beyond 1 MiB nothing is highlighted and only the visible lines are
// in the page, so a log of tens of megabytes opens at once.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useMemo, useRef } from 'react';
import { Markdown } from '../components/Markdown';
import hljs from '../components/highlight';
import { extOf, LANG_BY_EXT } from './kind';
import { rowStarts, rowText } from './rows';
import type { RendererProps } from './types';

export const HIGHLIGHT_MAX = 1024 * 1024;
const LINE_HEIGHT = 18;

function LargeText({ text }: { text: string }) {
  const starts = useMemo(() => rowStarts(text), [text]);
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({
    count: starts.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => LINE_HEIGHT,
    overscan: 30,
  });
  return (
    <div className="preview-large" ref={scroller} role="document" aria-label="大文本">
      <div className="preview-large-inner" style={{ height: rows.getTotalSize() }}>
        {rows.getVirtualItems().map((v) => (
          <div key={v.index} className="preview-large-row" style={{ transform: `translateY(${v.start}px)` }}>
            {rowText(text, starts, v.index)}
          </div>
        ))}
      </div>
    </div>
  );
}

export default function TextRenderer({ file }: RendererProps) {
  const { bytes, path, mimeType } = file;
  const text = useMemo(() => new TextDecoder().decode(bytes), [bytes]);
  const ext = extOf(path);
  const isHtml = /^text\/html/i.test(mimeType) || ext === 'html' || ext === 'htm';
  const lang = isHtml ? 'xml' : LANG_BY_EXT[ext];
  const highlighted = useMemo(
    () => (lang && bytes.length <= HIGHLIGHT_MAX ? hljs.highlight(text, { language: lang, ignoreIllegals: true }).value : null),
    [text, lang, bytes.length],
  );
  if (bytes.length > HIGHLIGHT_MAX) return <LargeText text={text} />;
  if (!isHtml && (ext === 'md' || ext === 'markdown')) {
    return (
      <div className="preview-markdown">
        <Markdown text={text} />
      </div>
    );
  }
  if (highlighted !== null) {
    return (
      <pre className="preview-text">
        <code className="hljs" dangerouslySetInnerHTML={{ __html: highlighted }} />
      </pre>
    );
  }
  return (
    <pre className="preview-text">
      <code>{text}</code>
    </pre>
  );
}
