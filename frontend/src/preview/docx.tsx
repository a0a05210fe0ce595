// Word documents through docx-preview. Its output is built from the file, so it is sanitised
// before it enters the page, and links keep only the app's safe schemes. The stylesheet it writes
// carries the file's own text (font names, style ids) unescaped, so the document lives in a shadow
// root: its rules reach only the document, never the app around it.
import DOMPurify from 'dompurify';
import { renderAsync } from 'docx-preview';
import { useEffect, useRef } from 'react';
import { useFitWidth } from './fit';
import { RenderFailure, Rendering } from './status';
import { guardLinks, SAFE_LINK, type RendererProps } from './types';
import { useAsync } from './useAsync';

async function renderDocx(bytes: Uint8Array): Promise<DocumentFragment> {
  const scratch = document.createElement('div');
  await renderAsync(bytes, scratch, scratch, {
    inWrapper: true,
    ignoreFonts: true,
    breakPages: true,
    useBase64URL: true, // images as data: URLs, which the sanitiser keeps on <img>
    renderAltChunks: false, // embedded HTML parts would need a frame
    renderComments: false,
    experimental: false,
  });
  const clean = DOMPurify.sanitize(scratch.innerHTML, {
    RETURN_DOM_FRAGMENT: true,
    FORCE_BODY: true,
    ADD_TAGS: ['style'],
    FORBID_TAGS: ['form', 'input', 'button', 'textarea', 'select'],
  });
  if (!clean) throw new Error('文档内容无法显示');
  guardLinks(clean);
  return clean;
}

// The app's own look for the area around the pages; the page's stylesheet does not cross into the
// shadow root, the theme's custom properties do.
const FRAME_CSS = `
.docx-wrapper { background: var(--bg-muted) !important; padding: 12px !important; }
.docx-wrapper > section.docx { margin-bottom: 12px; box-shadow: 0 1px 4px rgb(0 0 0 / 25%); }
`;

function shadowOf(host: HTMLElement): ShadowRoot {
  if (host.shadowRoot) return host.shadowRoot;
  const root = host.attachShadow({ mode: 'open' });
  // Events from inside are retargeted to the host, so the link rule is kept here, on the path
  // each click takes through the shadow tree.
  root.addEventListener('click', (e) => {
    const a = (e.target as Element | null)?.closest?.('a');
    if (a && !SAFE_LINK.test((a.getAttribute('href') ?? '').trim())) e.preventDefault();
  });
  return root;
}

export default function DocxRenderer({ file }: RendererProps) {
  const out = useAsync(() => renderDocx(file.bytes), [file.bytes]);
  const outer = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!inner.current || !out.value) return;
    const frame = document.createElement('style');
    frame.textContent = FRAME_CSS;
    shadowOf(inner.current).replaceChildren(out.value.cloneNode(true), frame);
  }, [out.value]);
  useFitWidth(outer, inner, out.value);
  if (out.error) return <RenderFailure error={out.error} />;
  return (
    <div className="preview-doc preview-docx-frame" ref={outer}>
      {!out.value && <Rendering />}
      <div className="preview-docx" ref={inner} />
    </div>
  );
}
