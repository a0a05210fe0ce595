// Images the browser decodes itself. SVG too, but only ever as <img src="blob:…">: in an image an
// SVG runs no script and loads nothing.
import { useEffect, useMemo } from 'react';
import type { RendererProps } from './types';

export function BlobImage({ blob, alt }: { blob: Blob; alt: string }) {
  const url = useMemo(() => URL.createObjectURL(blob), [blob]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  return (
    <div className="preview-image-box">
      <img className="preview-image" src={url} alt={alt} />
    </div>
  );
}

export default function ImageRenderer({ file }: RendererProps) {
  const type = file.mimeType.split(';')[0].trim() || 'application/octet-stream';
  const blob = useMemo(() => new Blob([file.bytes as BlobPart], { type }), [file.bytes, type]);
  return <BlobImage blob={blob} alt={file.name} />;
}

// Pixels decoded by a library become a PNG shown like any other image.
export async function pngOf(rgba: Uint8ClampedArray, width: number, height: number): Promise<Blob> {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('无法创建画布');
  ctx.putImageData(new ImageData(rgba as Uint8ClampedArray<ArrayBuffer>, width, height), 0, 0);
  return new Promise((resolve, reject) =>
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('图像编码失败'))), 'image/png'),
  );
}
