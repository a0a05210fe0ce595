import { describe, expect, it } from 'vitest';
import { formatTokens, formatUpdated } from './format';

describe('formatTokens', () => {
  it.each([
    [0, '0'],
    [-5, '0'],
    [Number.NaN, '0'],
    [undefined, '0'],
    ['abc', '0'],
    [999, '999'],
    [9_999, '9,999'],
    [10_000, '10.0k'],
    [12_345, '12.3k'],
    [999_999, '1000.0k'],
    [1_000_000, '1.0M'],
    [1_500_000, '1.5M'],
    [123_456_789, '123.5M'],
  ])('%s → %s', (n, text) => {
    expect(formatTokens(n)).toBe(text);
  });
});

describe('formatUpdated', () => {
  it('writes month, day, hour and minute in local time', () => {
    const d = new Date(2026, 0, 5, 7, 3);
    expect(formatUpdated(d.toISOString())).toBe('01-05 07:03');
  });
  it('shows nothing for a missing or unreadable time', () => {
    expect(formatUpdated(undefined)).toBe('');
    expect(formatUpdated('not a time')).toBe('');
  });
});
