// How the monitor page writes token counts and times.

const grouping = new Intl.NumberFormat('zh-CN');

export function formatTokens(n: unknown): string {
  const v = typeof n === 'number' ? n : Number(n);
  if (!Number.isFinite(v) || v <= 0) return '0';
  if (v >= 1_000_000) return `${(v / 1_000_000).toFixed(1)}M`;
  if (v >= 10_000) return `${(v / 1_000).toFixed(1)}k`;
  return grouping.format(v);
}

// Month, day, hour and minute in local time; an unreadable time shows nothing.
export function formatUpdated(iso: string | undefined): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const pad = (x: number) => String(x).padStart(2, '0');
  return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function num(n: unknown): number {
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
}
