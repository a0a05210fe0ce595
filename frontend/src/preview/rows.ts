// The rows of a large text shown in a virtual list: one per line, a line longer than ROW_CHARS cut
// into several rows (one row of megabytes would stall the layout).
export const ROW_CHARS = 4096;

// Start offsets of the rows.
export function rowStarts(text: string): Uint32Array {
  let starts = new Uint32Array(Math.max(16, (text.length >> 6) + 1));
  let n = 0;
  let at = 0;
  for (;;) {
    const nl = text.indexOf('\n', at);
    const end = nl < 0 ? text.length : nl;
    for (let s = at; ; s += ROW_CHARS) {
      if (n === starts.length) {
        const grown = new Uint32Array(starts.length * 2);
        grown.set(starts);
        starts = grown;
      }
      starts[n++] = s;
      if (end - s <= ROW_CHARS) break;
    }
    if (nl < 0) break;
    at = nl + 1;
  }
  return starts.subarray(0, n);
}

// The text of row i, without its line's newline (and a carriage return before it).
export function rowText(text: string, starts: Uint32Array, i: number): string {
  const s = starts[i];
  let end = i + 1 < starts.length ? starts[i + 1] : text.length;
  if (end > s && text.charCodeAt(end - 1) === 10) end--;
  if (end > s && text.charCodeAt(end - 1) === 13 && (i + 1 >= starts.length || starts[i + 1] === end + 1)) end--;
  return text.slice(s, end);
}
