// TIFF through utif2: the first page decoded to pixels, then shown as a PNG.
import * as UTIF from 'utif2';
import { BlobImage, pngOf } from './image';
import { RenderFailure, Rendering } from './status';
import type { RendererProps } from './types';
import { useAsync } from './useAsync';

async function decodeTiff(bytes: Uint8Array): Promise<Blob> {
  const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  const ifds = UTIF.decode(buf);
  const page = ifds.find((i) => i.t256 && i.t257) ?? ifds[0];
  if (!page) throw new Error('TIFF 文件中没有图像');
  UTIF.decodeImage(buf, page);
  const rgba = UTIF.toRGBA8(page);
  return pngOf(new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.byteLength), page.width, page.height);
}

export default function TiffRenderer({ file }: RendererProps) {
  const png = useAsync(() => decodeTiff(file.bytes), [file.bytes]);
  if (png.error) return <RenderFailure error={png.error} />;
  if (!png.value) return <Rendering />;
  return <BlobImage blob={png.value} alt={file.name} />;
}
