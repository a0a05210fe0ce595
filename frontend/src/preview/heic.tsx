// HEIC and HEIF through libheif compiled to WebAssembly; the .wasm file is one of the page's own
// assets, fetched and compiled on first use.
import libheif from 'libheif-js/libheif-wasm/libheif.js';
import wasmUrl from 'libheif-js/libheif-wasm/libheif.wasm?url';
import { BlobImage, pngOf } from './image';
import { RenderFailure, Rendering } from './status';
import type { RendererProps } from './types';
import { useAsync } from './useAsync';

interface HeifImage {
  get_width(): number;
  get_height(): number;
  display(target: { data: Uint8ClampedArray; width: number; height: number }, done: (d: unknown) => void): void;
  free?(): void;
}
interface HeifModule {
  HeifDecoder: new () => { decode(data: Uint8Array): HeifImage[] };
}

let modulePromise: Promise<HeifModule> | undefined;

// The library's glue finishes setting itself up right after instantiation, so instantiation must
// happen synchronously inside the factory call: the module is compiled asynchronously first, and
// only the cheap instantiation of the compiled module runs synchronously.
async function loadLibheif(): Promise<HeifModule> {
  const response = await fetch(wasmUrl);
  if (!response.ok) throw new Error(`HEIC 解码器加载失败（${response.status}）`);
  const compiled = await WebAssembly.compile(await response.arrayBuffer());
  const factory = libheif as unknown as (opts: object) => HeifModule;
  let failure: unknown;
  const heif = factory({
    instantiateWasm(imports: WebAssembly.Imports, done: (i: WebAssembly.Instance, m: WebAssembly.Module) => WebAssembly.Exports) {
      return done(new WebAssembly.Instance(compiled, imports), compiled);
    },
    onAbort: (what: unknown) => (failure = new Error(`HEIC 解码器出错：${String(what)}`)),
  });
  if (failure) throw failure;
  return heif;
}

function libheifModule(): Promise<HeifModule> {
  modulePromise ??= loadLibheif();
  modulePromise.catch(() => (modulePromise = undefined));
  return modulePromise;
}

async function decodeHeic(bytes: Uint8Array): Promise<Blob> {
  const heif = await libheifModule();
  const images = new heif.HeifDecoder().decode(bytes);
  const image = images[0];
  if (!image) throw new Error('HEIC 文件中没有图像');
  try {
    const width = image.get_width();
    const height = image.get_height();
    const target = { data: new Uint8ClampedArray(width * height * 4), width, height };
    await new Promise<void>((resolve, reject) =>
      image.display(target, (d) => (d ? resolve() : reject(new Error('HEIC 解码失败')))),
    );
    return await pngOf(target.data, width, height);
  } finally {
    for (const i of images) i.free?.();
  }
}

export default function HeicRenderer({ file }: RendererProps) {
  const png = useAsync(() => decodeHeic(file.bytes), [file.bytes]);
  if (png.error) return <RenderFailure error={png.error} />;
  if (!png.value) return <Rendering />;
  return <BlobImage blob={png.value} alt={file.name} />;
}
