import { describe, expect, test } from 'vitest';
import { parseDelimited } from './csv';

describe('parseDelimited', () => {
  test.each([
    ['a,b\n1,2\n', ',', [['a', 'b'], ['1', '2']]],
    ['a,b\r\n1,2', ',', [['a', 'b'], ['1', '2']]],
    ['"x, y","say ""hi"""\n', ',', [['x, y', 'say "hi"']]],
    ['"two\nlines",z', ',', [['two\nlines', 'z']]],
    ['a,,\n', ',', [['a', '', '']]],
    ['\ufeffname\tvalue\n梨子\t17', '\t', [['name', 'value'], ['梨子', '17']]],
    ['', ',', []],
  ])('%j', (text, sep, want) => {
    expect(parseDelimited(text, sep)).toEqual(want);
  });

  test('stops after the rows asked for', () => {
    expect(parseDelimited('1\n2\n3\n4\n', ',', 2)).toEqual([['1'], ['2']]);
  });
});
