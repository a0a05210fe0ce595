import { describe, expect, test } from 'vitest';
import { previewKind } from './kind';

describe('previewKind', () => {
  test.each([
    ['text/plain', 'docs/readme.md', 'markdown'],
    ['text/plain', 'NOTES.MARKDOWN', 'markdown'],
    ['text/plain', 'site/index.html', 'source'],
    ['text/html; charset=utf-8', 'page', 'source'],
    ['text/plain', 'src/main.py', 'code'],
    ['text/plain', 'server.log', 'text'],
    ['text/plain; charset=utf-8', 'README', 'text'],
    ['text/csv', 'data.csv', 'table'],
    ['text/tab-separated-values', 'data.tsv', 'table'],
    ['application/json', 'x.json', 'code'],
    ['image/svg+xml', 'logo.svg', 'image'],
    ['image/png', 'a.png', 'image'],
    ['image/tiff', 'scan.TIF', 'tiff'],
    ['application/octet-stream', 'photo.HEIC', 'heic'],
    ['application/pdf', 'paper.pdf', 'pdf'],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'a.DOCX', 'docx'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'a.xlsx', 'xlsx'],
    ['application/vnd.openxmlformats-officedocument.presentationml.presentation', 'a.pptx', 'pptx'],
    // Formats without a renderer here fall back to the download.
    ['application/vnd.ms-excel', 'old.xls', 'download'],
    ['application/vnd.oasis.opendocument.spreadsheet', 'a.ods', 'download'],
    ['application/octet-stream', 'data.bin', 'download'],
    ['', 'nothing', 'download'],
  ])('%s %s → %s', (mime, path, want) => {
    expect(previewKind(mime, path)).toBe(want);
  });
});
