// Which renderer shows a file. The workspace types .md and .html as text/plain, so the extension
// decides within text; a type the back end sniffed (text/html on a file without extension) counts
// too. Renderers are tried in the fixed order images, PDF, office documents, text, download.
export type PreviewKind =
  | 'image' // shown by the browser itself, SVG included, always as <img src="blob:…">
  | 'heic'
  | 'tiff'
  | 'pdf'
  | 'docx'
  | 'xlsx'
  | 'pptx'
  | 'table' // CSV and TSV
  | 'markdown'
  | 'source' // HTML: shown as its source, never rendered
  | 'code'
  | 'text'
  | 'download';

export function extOf(path: string): string {
  const base = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}

export const LANG_BY_EXT: Record<string, string> = {
  sh: 'bash', bash: 'bash', c: 'c', h: 'c', cc: 'cpp', cpp: 'cpp', cxx: 'cpp', hpp: 'cpp', cs: 'csharp',
  css: 'css', diff: 'diff', patch: 'diff', go: 'go', ini: 'ini', toml: 'ini', java: 'java', js: 'javascript',
  mjs: 'javascript', cjs: 'javascript', jsx: 'javascript', json: 'json', kt: 'kotlin', php: 'php',
  ps1: 'powershell', py: 'python', rb: 'ruby', rs: 'rust', sql: 'sql', swift: 'swift', ts: 'typescript',
  tsx: 'typescript', xml: 'xml', yaml: 'yaml', yml: 'yaml', html: 'xml', htm: 'xml', svg: 'xml',
};

const BROWSER_IMAGES = /^image\/(png|jpeg|gif|bmp|webp|svg\+xml|x-icon|vnd\.microsoft\.icon|avif)$/;
const TEXTUAL_APPS = /^application\/(json|xml|javascript|x-sh|x-yaml|yaml|toml|x-ndjson)$/;

export function previewKind(mimeType: string, path: string): PreviewKind {
  const mime = (mimeType || 'application/octet-stream').split(';')[0].trim().toLowerCase();
  const ext = extOf(path);
  if (mime === 'image/heic' || mime === 'image/heif' || ext === 'heic' || ext === 'heif') return 'heic';
  if (mime === 'image/tiff' || ext === 'tif' || ext === 'tiff') return 'tiff';
  if (BROWSER_IMAGES.test(mime)) return 'image';
  if (mime === 'application/pdf') return 'pdf';
  if (mime === 'application/vnd.openxmlformats-officedocument.wordprocessingml.document') return 'docx';
  if (mime === 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' || mime === 'application/vnd.ms-excel.sheet.macroEnabled.12') return 'xlsx';
  if (mime === 'application/vnd.openxmlformats-officedocument.presentationml.presentation') return 'pptx';
  if (mime.startsWith('text/') || TEXTUAL_APPS.test(mime) || mime === 'inode/x-empty') {
    if (mime === 'text/html' || ext === 'html' || ext === 'htm') return 'source';
    if (ext === 'md' || ext === 'markdown') return 'markdown';
    if (mime === 'text/csv' || mime === 'text/tab-separated-values' || ext === 'csv' || ext === 'tsv') return 'table';
    return LANG_BY_EXT[ext] ? 'code' : 'text';
  }
  return 'download';
}
