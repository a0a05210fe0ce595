// PDF through pdf.js: eval off, its worker one of the page's own module files, each page drawn to
// a canvas when it comes near the visible part of the pane.
import { getDocument, GlobalWorkerOptions, type PDFDocumentProxy, type RenderTask } from 'pdfjs-dist';
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import { useEffect, useRef, useState } from 'react';
import { RenderFailure, Rendering } from './status';
import type { RendererProps } from './types';
import { useAsync } from './useAsync';

GlobalWorkerOptions.workerSrc = workerUrl;

const GAP = 8;

async function openPdf(bytes: Uint8Array) {
  // pdf.js takes the buffer over; the shown file keeps its own bytes.
  const doc = await getDocument({
    data: bytes.slice(),
    isEvalSupported: false,
    enableXfa: false,
    useSystemFonts: true,
    // Copied beside the page's files by the build (vite.config.ts).
    cMapUrl: '/pdfjs/cmaps/',
    cMapPacked: true,
    standardFontDataUrl: '/pdfjs/standard_fonts/',
  }).promise;
  try {
    const first = await doc.getPage(1);
    const vp = first.getViewport({ scale: 1 });
    return { doc, aspect: vp.height / vp.width };
  } catch (e) {
    void doc.destroy();
    throw e;
  }
}

function closePdf({ doc }: { doc: PDFDocumentProxy }) {
  void doc.destroy();
}

function Page({ doc, number, width, aspect }: { doc: PDFDocumentProxy; number: number; width: number; aspect: number }) {
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [near, setNear] = useState(false);
  const [height, setHeight] = useState(width * aspect);
  const [failed, setFailed] = useState<unknown>(null);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && setNear(true), {
      rootMargin: '600px 0px',
    });
    io.observe(el);
    return () => io.disconnect();
  }, []);

  useEffect(() => {
    if (!near || width <= 0) return;
    let task: RenderTask | undefined;
    let cancelled = false;
    void (async () => {
      try {
        const page = await doc.getPage(number);
        if (cancelled || !canvas.current) return;
        const base = page.getViewport({ scale: 1 });
        const viewport = page.getViewport({ scale: width / base.width });
        const ratio = window.devicePixelRatio || 1;
        const c = canvas.current;
        c.width = Math.floor(viewport.width * ratio);
        c.height = Math.floor(viewport.height * ratio);
        c.style.width = `${Math.floor(viewport.width)}px`;
        c.style.height = `${Math.floor(viewport.height)}px`;
        setHeight(viewport.height);
        task = page.render({
          canvas: c,
          viewport,
          transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined,
        });
        await task.promise;
        c.dataset.rendered = 'true';
      } catch (e) {
        if (!cancelled && (e as { name?: string })?.name !== 'RenderingCancelledException') setFailed(e);
      }
    })();
    return () => {
      cancelled = true;
      task?.cancel();
    };
  }, [near, width, doc, number]);

  return (
    <div className="preview-pdf-page" ref={box} style={{ minHeight: height }} aria-label={`第 ${number} 页`}>
      {failed ? <RenderFailure error={failed} /> : <canvas ref={canvas} />}
    </div>
  );
}

export default function PdfRenderer({ file }: RendererProps) {
  // A document left behind (another file chosen, the pane closed) is destroyed, so the worker
  // holds only the one shown.
  const opened = useAsync(() => openPdf(file.bytes), [file.bytes], closePdf);
  const host = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const measure = () => setWidth(Math.max(0, Math.floor(el.clientWidth)));
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [opened.done]);

  if (opened.error) return <RenderFailure error={opened.error} />;
  if (!opened.value) return <Rendering />;
  const { doc, aspect } = opened.value;
  return (
    <div className="preview-pdf" ref={host} style={{ gap: GAP }}>
      {width > 0 &&
        Array.from({ length: doc.numPages }, (_, i) => (
          <Page key={i} doc={doc} number={i + 1} width={width} aspect={aspect} />
        ))}
    </div>
  );
}
