import { describe, expect, it } from 'vitest';
import { DARK_PALETTE, LIGHT_PALETTE, normalize, normalizeMode, readLocal, resolve, shouldMigrate } from './appearance';
import { parseColor, withHex } from './colors';

describe('appearance', () => {
  it.each([
    [' Dark ', 'dark'],
    ['night', 'dark'],
    ['LIGHT', 'light'],
    ['custom', 'custom'],
    ['auto', 'system'],
    ['', 'system'],
    [undefined, 'system'],
  ])('mode %s → %s', (m, want) => {
    expect(normalizeMode(m)).toBe(want);
  });

  it('completes a partial palette and keeps any text as entered', () => {
    const a = normalize({ Mode: 'custom', Colors: { Accent: 'tomato', bgbase: ' #000 ', TextMuted: '' } });
    expect(Object.keys(a.Colors)).toHaveLength(25);
    expect(a.Colors.Accent).toBe('tomato');
    expect(a.Colors.BgBase).toBe(' #000 ');
    expect(a.Colors.TextMuted).toBe(LIGHT_PALETTE.TextMuted);
  });

  it('paints by mode and the system preference', () => {
    const sys = normalize({ Mode: 'system' });
    expect(resolve(sys, true)).toEqual({ colors: DARK_PALETTE, dark: true });
    expect(resolve(sys, false)).toEqual({ colors: LIGHT_PALETTE, dark: false });
    expect(resolve(normalize({ Mode: 'light' }), true).dark).toBe(false);
    expect(resolve(normalize({ Mode: 'dark' }), false).colors.BgBase).toBe('#181818');
    const custom = normalize({ Mode: 'custom', Colors: { ...DARK_PALETTE, Accent: '#ff0000' } });
    expect(resolve(custom, false)).toEqual({ colors: { ...DARK_PALETTE, Accent: '#ff0000' }, dark: true });
  });

  it('migrates an explicit local choice only over untouched settings', () => {
    const local = readLocal({ getItem: () => JSON.stringify({ Mode: 'dark' }) });
    expect(local?.Mode).toBe('dark');
    expect(shouldMigrate(local, normalize({}))).toBe(true);
    expect(shouldMigrate(local, normalize({ Mode: 'light' }))).toBe(false);
    expect(shouldMigrate(local, normalize({ Colors: { Accent: '#123456' } }))).toBe(false);
    expect(shouldMigrate(normalize({ Mode: 'system' }), normalize({}))).toBe(false);
    expect(shouldMigrate(readLocal({ getItem: () => '{broken' }), normalize({}))).toBe(false);
  });

  it('the colour picker keeps the alpha of an rgba colour', () => {
    expect(parseColor('#abc')).toEqual({ hex: '#aabbcc', alpha: 1 });
    expect(parseColor('rgba(255, 255, 255, 0.06)')).toEqual({ hex: '#ffffff', alpha: 0.06 });
    expect(parseColor('tomato')).toBeUndefined();
    expect(withHex('rgba(0, 0, 0, 0.1)', '#ff8000')).toBe('rgba(255, 128, 0, 0.1)');
    expect(withHex('#000000', '#ff8000')).toBe('#ff8000');
    expect(withHex('tomato', '#ff8000')).toBe('#ff8000');
  });
});
