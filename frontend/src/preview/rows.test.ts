import { describe, expect, test } from 'vitest';
import { ROW_CHARS, rowStarts, rowText } from './rows';

const rows = (text: string) => {
  const starts = rowStarts(text);
  return Array.from(starts, (_, i) => rowText(text, starts, i));
};

describe('rows of a large text', () => {
  test.each([
    ['', ['']],
    ['one', ['one']],
    ['one\n', ['one', '']],
    ['a\n\nb', ['a', '', 'b']],
    ['dos\r\nline\r\n', ['dos', 'line', '']],
  ])('%j', (text, want) => {
    expect(rows(text)).toEqual(want);
  });

  test('a long line is cut into rows of ROW_CHARS, and the next line starts a row of its own', () => {
    const long = 'x'.repeat(ROW_CHARS * 2 + 5);
    expect(rows(`${long}\nnext`).map((r) => r.length)).toEqual([ROW_CHARS, ROW_CHARS, 5, 4]);
    expect(rows('y'.repeat(ROW_CHARS)).length).toBe(1);
  });

  test('the offsets grow past their first guess', () => {
    expect(rowStarts('\n'.repeat(5000)).length).toBe(5001);
  });
});
