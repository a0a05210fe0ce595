// Word documents through docx-preview. Its output is built from the file, so it is sanitised
// before it enters the page, and links keep only the app's safe schemes.
import DOMPurify from 'dompurify';
import { renderAsync } from 'docx-preview';
import { useEffect, useRef } from 'react';
import { useFitWidth } from './fit';
import { RenderFailure, Rendering } from './status';
import { guardLinks, type RendererProps } from './types';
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

export default function DocxRenderer({ file }: RendererProps) {
  const out = useAsync(() => renderDocx(file.bytes), [file.bytes]);
  const outer = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (inner.current && out.value) inner.current.replaceChildren(out.value.cloneNode(true));
  }, [out.value]);
  useFitWidth(outer, inner, out.value);
  if (out.error) return <RenderFailure error={out.error} />;
  return (
    <div className="preview-doc" ref={outer}>
      {!out.value && <Rendering />}
      <div className="preview-docx" ref={inner} />
    </div>
  );
}
