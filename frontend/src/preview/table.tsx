// CSV and TSV files as a table; over 1 MiB they are shown like any large text.
import { useMemo } from 'react';
import { parseDelimited } from './csv';
import { Grid, MAX_COLS, MAX_ROWS } from './grid';
import { extOf } from './kind';
import TextRenderer, { HIGHLIGHT_MAX } from './text';
import type { RendererProps } from './types';

export default function TableRenderer({ file }: RendererProps) {
  const large = file.bytes.length > HIGHLIGHT_MAX;
  const table = useMemo(() => {
    if (large) return null;
    const tsv = /tab-separated/.test(file.mimeType) || extOf(file.path) === 'tsv';
    const rows = parseDelimited(new TextDecoder().decode(file.bytes), tsv ? '\t' : ',');
    const totalCols = rows.reduce((w, r) => Math.max(w, r.length), 0);
    return { rows: rows.slice(0, MAX_ROWS).map((r) => r.slice(0, MAX_COLS)), totalRows: rows.length, totalCols };
  }, [file, large]);
  if (!table) return <TextRenderer file={file} />;
  return (
    <div className="preview-sheet">
      <Grid {...table} />
    </div>
  );
}
