// A grid of cell texts with lettered columns and numbered rows, as spreadsheets show them. Texts go
// in as text, never as markup.
import { useMemo } from 'react';

export const MAX_ROWS = 500;
export const MAX_COLS = 50;

function columnName(i: number): string {
  let s = '';
  for (let n = i + 1; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}

// rows: at most MAX_ROWS rows of at most MAX_COLS cells; total*: the sizes of the whole table.
export function Grid({ rows, totalRows, totalCols }: { rows: string[][]; totalRows: number; totalCols: number }) {
  const width = useMemo(() => rows.reduce((w, r) => Math.max(w, r.length), 0), [rows]);
  const header = useMemo(() => Array.from({ length: width }, (_, i) => columnName(i)), [width]);
  const cut = totalRows > rows.length || totalCols > width;
  return (
    <>
      <div className="preview-sheet-grid">
        <table>
          <thead>
            <tr>
              <th />
              {header.map((h) => (
                <th key={h}>{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((row, r) => (
              <tr key={r}>
                <th>{r + 1}</th>
                {header.map((_, c) => (
                  <td key={c}>{row[c] ?? ''}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {cut && (
        <p className="muted preview-sheet-note">
          仅显示前 {rows.length} 行、{width} 列（共 {totalRows} 行、{totalCols} 列）
        </p>
      )}
    </>
  );
}
