// Reading a CSS colour as #rrggbb plus alpha, and putting a picked #rrggbb back while keeping alpha.

export function parseColor(text: string): { hex: string; alpha: number } | undefined {
  const t = text.trim();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(t);
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join('') : hex[1];
    return { hex: `#${h.toLowerCase()}`, alpha: 1 };
  }
  const m = /^rgba?\(\s*(\d{1,3})\s*[, ]\s*(\d{1,3})\s*[, ]\s*(\d{1,3})\s*(?:[,/]\s*([\d.]+%?)\s*)?\)$/i.exec(t);
  if (!m) return undefined;
  const part = (s: string) => Math.min(255, Number(s)).toString(16).padStart(2, '0');
  let alpha = 1;
  if (m[4] !== undefined) alpha = m[4].endsWith('%') ? Number(m[4].slice(0, -1)) / 100 : Number(m[4]);
  return { hex: `#${part(m[1])}${part(m[2])}${part(m[3])}`, alpha };
}

export function withHex(previous: string, hex: string): string {
  const old = parseColor(previous);
  if (!old || old.alpha >= 1) return hex;
  const n = (i: number) => parseInt(hex.slice(i, i + 2), 16);
  return `rgba(${n(1)}, ${n(3)}, ${n(5)}, ${old.alpha})`;
}
