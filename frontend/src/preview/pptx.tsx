// Presentations: each slide's text boxes, pictures and tables read from the file's XML and laid
// out at their positions. Texts go in as text and pictures as blob: images, so nothing in the file
// can become markup. Themes, layouts' inherited placeholders and charts are not drawn.
import JSZip from 'jszip';
import { useEffect, useMemo, useRef } from 'react';
import { useFitWidth } from './fit';
import { RenderFailure, Rendering } from './status';
import type { RendererProps } from './types';
import { useAsync } from './useAsync';

const NS_A = 'http://schemas.openxmlformats.org/drawingml/2006/main';
const NS_P = 'http://schemas.openxmlformats.org/presentationml/2006/main';
const NS_R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const SLIDE_WIDTH = 960; // pixels at which slides are laid out; the pane scales them to fit
const EMU_PER_PT = 12700;

interface Run {
  text: string;
  sizePt?: number;
  bold?: boolean;
  italic?: boolean;
  color?: string;
}
interface Paragraph {
  runs: Run[];
  align?: string;
}
interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
  fill?: string;
  paragraphs?: Paragraph[];
  image?: Blob;
  table?: string[][];
}
interface Slide {
  boxes: Box[];
}
interface Deck {
  width: number;
  height: number;
  slides: Slide[];
}

const IMAGE_TYPES: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', bmp: 'image/bmp', webp: 'image/webp',
  svg: 'image/svg+xml',
};

const child = (el: Element | null | undefined, ns: string, name: string) =>
  el ? ([...el.children].find((c) => c.namespaceURI === ns && c.localName === name) ?? null) : null;
const all = (el: Element | Document, ns: string, name: string) => [...el.getElementsByTagNameNS(ns, name)];
const num = (v: string | null | undefined) => (v ? Number(v) || 0 : 0);

function parseXml(text: string): Document {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length) throw new Error('演示文稿的 XML 无法解析');
  return doc;
}

// "ppt/slides/slide1.xml" + "../media/image1.png" → "ppt/media/image1.png"
function resolvePart(from: string, target: string): string {
  if (target.startsWith('/')) return target.slice(1);
  const parts = from.split('/').slice(0, -1);
  for (const seg of target.split('/')) {
    if (seg === '..') parts.pop();
    else if (seg !== '.') parts.push(seg);
  }
  return parts.join('/');
}

async function relations(zip: JSZip, part: string): Promise<Map<string, string>> {
  const slash = part.lastIndexOf('/');
  const relsPath = `${part.slice(0, slash)}/_rels/${part.slice(slash + 1)}.rels`;
  const file = zip.file(relsPath);
  const map = new Map<string, string>();
  if (!file) return map;
  for (const r of [...parseXml(await file.async('text')).getElementsByTagName('Relationship')]) {
    if (r.getAttribute('TargetMode') === 'External') continue;
    map.set(r.getAttribute('Id') ?? '', resolvePart(part, r.getAttribute('Target') ?? ''));
  }
  return map;
}

function srgb(el: Element | null): string | undefined {
  const fill = child(el, NS_A, 'solidFill');
  const c = child(fill, NS_A, 'srgbClr')?.getAttribute('val');
  return c && /^[0-9a-f]{6}$/i.test(c) ? `#${c}` : undefined;
}

function paragraphs(txBody: Element): Paragraph[] {
  return all(txBody, NS_A, 'p').map((p) => {
    const runs: Run[] = [];
    for (const r of [...p.children]) {
      if (r.namespaceURI !== NS_A) continue;
      if (r.localName === 'br') runs.push({ text: '\n' });
      if (r.localName !== 'r' && r.localName !== 'fld') continue;
      const pr = child(r, NS_A, 'rPr');
      runs.push({
        text: child(r, NS_A, 't')?.textContent ?? '',
        sizePt: pr?.getAttribute('sz') ? num(pr.getAttribute('sz')) / 100 : undefined,
        bold: pr?.getAttribute('b') === '1',
        italic: pr?.getAttribute('i') === '1',
        color: srgb(pr),
      });
    }
    const algn = child(p, NS_A, 'pPr')?.getAttribute('algn');
    return { runs, align: algn === 'ctr' ? 'center' : algn === 'r' ? 'right' : algn === 'just' ? 'justify' : undefined };
  });
}

// Position of a shape from its a:xfrm, mapped through the groups around it.
type Mapping = (x: number, y: number, w: number, h: number) => [number, number, number, number];

async function readShapes(tree: Element, map: Mapping, zip: JSZip, rels: Map<string, string>, out: Box[]) {
  for (const el of [...tree.children]) {
    if (el.namespaceURI !== NS_P) continue;
    const props = child(el, NS_P, el.localName === 'grpSp' ? 'grpSpPr' : 'spPr');
    const xfrm =
      child(props, NS_A, 'xfrm') ?? (el.localName === 'graphicFrame' ? child(el, NS_P, 'xfrm') : null);
    const off = child(xfrm, NS_A, 'off');
    const ext = child(xfrm, NS_A, 'ext');
    const [x, y, w, h] = map(num(off?.getAttribute('x')), num(off?.getAttribute('y')), num(ext?.getAttribute('cx')), num(ext?.getAttribute('cy')));
    if (el.localName === 'grpSp') {
      const chOff = child(xfrm, NS_A, 'chOff');
      const chExt = child(xfrm, NS_A, 'chExt');
      const cx = num(chOff?.getAttribute('x'));
      const cy = num(chOff?.getAttribute('y'));
      const sx = num(chExt?.getAttribute('cx')) ? w / num(chExt?.getAttribute('cx')) : 1;
      const sy = num(chExt?.getAttribute('cy')) ? h / num(chExt?.getAttribute('cy')) : 1;
      await readShapes(el, (a, b, c, d) => [x + (a - cx) * sx, y + (b - cy) * sy, c * sx, d * sy], zip, rels, out);
    } else if (el.localName === 'sp') {
      const body = child(el, NS_P, 'txBody');
      const paras = body ? paragraphs(body) : [];
      const fill = srgb(props);
      if (paras.some((p) => p.runs.some((r) => r.text.trim())) || fill) out.push({ x, y, w, h, fill, paragraphs: paras });
    } else if (el.localName === 'pic') {
      const blip = all(el, NS_A, 'blip')[0];
      const part = rels.get(blip?.getAttributeNS(NS_R, 'embed') ?? '');
      const file = part ? zip.file(part) : null;
      const type = IMAGE_TYPES[part?.split('.').pop()?.toLowerCase() ?? ''];
      if (file && type) out.push({ x, y, w, h, image: new Blob([await file.async('arraybuffer')], { type }) });
    } else if (el.localName === 'graphicFrame') {
      const tbl = all(el, NS_A, 'tbl')[0];
      if (tbl) {
        const table = all(tbl, NS_A, 'tr').map((tr) => all(tr, NS_A, 'tc').map((tc) => all(tc, NS_A, 't').map((t) => t.textContent).join('')));
        out.push({ x, y, w, h, table });
      }
    }
  }
}

async function readDeck(bytes: Uint8Array): Promise<Deck> {
  const zip = await JSZip.loadAsync(bytes);
  const presPart = 'ppt/presentation.xml';
  const presFile = zip.file(presPart);
  if (!presFile) throw new Error('不是有效的演示文稿');
  const pres = parseXml(await presFile.async('text'));
  const size = all(pres, NS_P, 'sldSz')[0];
  const width = num(size?.getAttribute('cx')) || 9144000;
  const height = num(size?.getAttribute('cy')) || 6858000;
  const rels = await relations(zip, presPart);
  const slides: Slide[] = [];
  for (const id of all(pres, NS_P, 'sldId')) {
    const part = rels.get(id.getAttributeNS(NS_R, 'id') ?? '');
    const file = part ? zip.file(part) : null;
    if (!part || !file) continue;
    const doc = parseXml(await file.async('text'));
    const tree = all(doc, NS_P, 'spTree')[0];
    const boxes: Box[] = [];
    if (tree) await readShapes(tree, (x, y, w, h) => [x, y, w, h], zip, await relations(zip, part), boxes);
    slides.push({ boxes });
  }
  return { width, height, slides };
}

function BoxView({ box, scale }: { box: Box; scale: number }) {
  const url = useMemo(() => (box.image ? URL.createObjectURL(box.image) : ''), [box.image]);
  useEffect(() => () => void (url && URL.revokeObjectURL(url)), [url]);
  const style = {
    left: box.x * scale,
    top: box.y * scale,
    width: box.w * scale,
    height: box.h * scale,
    background: box.fill,
  };
  if (box.image) return <img className="pptx-box" style={style} src={url} alt="" />;
  if (box.table) {
    return (
      <table className="pptx-box pptx-table" style={style}>
        <tbody>
          {box.table.map((row, r) => (
            <tr key={r}>
              {row.map((cell, c) => (
                <td key={c}>{cell}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    );
  }
  return (
    <div className="pptx-box pptx-text" style={style}>
      {box.paragraphs?.map((p, i) => (
        <p key={i} style={{ textAlign: p.align as 'center' | undefined }}>
          {p.runs.map((r, j) => (
            <span
              key={j}
              style={{
                fontSize: (r.sizePt ?? 18) * EMU_PER_PT * scale,
                fontWeight: r.bold ? 700 : undefined,
                fontStyle: r.italic ? 'italic' : undefined,
                color: r.color,
              }}
            >
              {r.text}
            </span>
          ))}
          {p.runs.length === 0 && '\u00a0'}
        </p>
      ))}
    </div>
  );
}

export default function PptxRenderer({ file }: RendererProps) {
  const deck = useAsync(() => readDeck(file.bytes), [file.bytes]);
  const outer = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  useFitWidth(outer, inner, deck.value);
  if (deck.error) return <RenderFailure error={deck.error} />;
  if (!deck.value) return <Rendering />;
  const { width, height, slides } = deck.value;
  const scale = SLIDE_WIDTH / width;
  return (
    <div className="preview-doc" ref={outer}>
      <div className="preview-pptx" ref={inner}>
        {slides.length === 0 && <p className="muted">演示文稿中没有幻灯片</p>}
        {slides.map((s, i) => (
          <section key={i} className="pptx-slide" aria-label={`幻灯片 ${i + 1}`} style={{ width: SLIDE_WIDTH, height: height * scale }}>
            {s.boxes.map((b, j) => (
              <BoxView key={j} box={b} scale={scale} />
            ))}
          </section>
        ))}
      </div>
    </div>
  );
}
