// Spreadsheets through exceljs: one table per sheet, sheet tabs above, the shown part capped so a
// huge sheet stays responsive. Cell texts go in as text, never as markup.
import ExcelJS from 'exceljs';
import { useState } from 'react';
import { Grid, MAX_COLS, MAX_ROWS } from './grid';
import { RenderFailure, Rendering } from './status';
import type { RendererProps } from './types';
import { useAsync } from './useAsync';

interface Sheet {
  name: string;
  rows: string[][];
  totalRows: number;
  totalCols: number;
}

async function readWorkbook(bytes: Uint8Array): Promise<Sheet[]> {
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
  return wb.worksheets.map((ws) => {
    const totalRows = ws.actualRowCount ? ws.rowCount : 0;
    const totalCols = ws.columnCount;
    const cols = Math.min(totalCols, MAX_COLS);
    const rows: string[][] = [];
    for (let r = 1; r <= Math.min(totalRows, MAX_ROWS); r++) {
      const row = ws.getRow(r);
      const cells: string[] = [];
      for (let c = 1; c <= cols; c++) {
        let text = '';
        try {
          text = row.getCell(c).text ?? '';
        } catch {
          text = String(row.getCell(c).value ?? '');
        }
        cells.push(text);
      }
      rows.push(cells);
    }
    return { name: ws.name, rows, totalRows, totalCols };
  });
}

export default function XlsxRenderer({ file }: RendererProps) {
  const book = useAsync(() => readWorkbook(file.bytes), [file.bytes]);
  const [index, setIndex] = useState(0);
  const sheet = book.value?.[index] ?? book.value?.[0];
  if (book.error) return <RenderFailure error={book.error} />;
  if (!book.value) return <Rendering />;
  if (!sheet) return <p className="muted">工作簿中没有工作表</p>;
  return (
    <div className="preview-sheet">
      {book.value.length > 1 && (
        <div className="preview-sheet-tabs" role="tablist" aria-label="工作表">
          {book.value.map((s, i) => (
            <button
              key={i}
              type="button"
              role="tab"
              aria-selected={s === sheet}
              className={s === sheet ? 'active' : ''}
              onClick={() => setIndex(i)}
            >
              {s.name}
            </button>
          ))}
        </div>
      )}
      <Grid rows={sheet.rows} totalRows={sheet.totalRows} totalCols={sheet.totalCols} />
    </div>
  );
}
