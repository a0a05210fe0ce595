// The last renderer: the file offered for download.
import { useEffect, useMemo } from 'react';
import type { RendererProps } from './types';

export default function DownloadRenderer({ file }: RendererProps) {
  const url = useMemo(() => URL.createObjectURL(new Blob([file.bytes as BlobPart], { type: 'application/octet-stream' })), [file.bytes]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  return (
    <div className="preview-fallback">
      <p>此文件类型暂不支持预览</p>
      <a href={url} download={file.name}>
        下载文件
      </a>
    </div>
  );
}
