// The appearance in effect: mode and palette, applied to the page as style variables (only through
// style.setProperty), kept in local storage so the next start paints the right colours before the
// settings arrive, and following the system's light/dark preference in "system" mode.
import { useEffect } from 'react';
import { call, on } from '../../bridge/client';
import type { ThemeColors } from '../../bridge/types';
import { applyTheme } from '../../components/theme';
import { getConfig, type AppearanceConfig } from './api';

export type Mode = 'system' | 'light' | 'dark' | 'custom';

export const LIGHT_PALETTE: ThemeColors = {
  BgBase: '#ffffff',
  BgSurface: '#fafafa',
  BgMuted: '#f4f4f5',
  BgMenuBar: '#f2f2f3',
  BgSession: '#ffffff',
  BgAuxiliary: '#fafafa',
  BgEditor: '#ffffff',
  BgTabBar: '#f4f4f5',
  BgInput: '#ffffff',
  BgHover: 'rgba(0, 0, 0, 0.04)',
  BgActive: 'rgba(0, 0, 0, 0.06)',
  BgElevated: '#ffffff',
  BgSettingsSidebar: '#ececee',
  BgSettingsDetail: '#f5f5f7',
  BorderSubtle: 'rgba(0, 0, 0, 0.06)',
  BorderLight: 'rgba(0, 0, 0, 0.1)',
  BorderFocus: 'rgba(0, 0, 0, 0.18)',
  TextPrimary: '#18181b',
  TextSecondary: '#52525b',
  TextMuted: '#a1a1aa',
  Accent: '#18181b',
  AccentSoft: '#3f3f46',
  AccentMuted: '#71717a',
  PrimaryForeground: '#ffffff',
  Destructive: '#ef4444',
};

export const DARK_PALETTE: ThemeColors = {
  BgBase: '#181818',
  BgSurface: '#141414',
  BgMuted: '#1c1c1c',
  BgMenuBar: '#141414',
  BgSession: '#181818',
  BgAuxiliary: '#141414',
  BgEditor: '#181818',
  BgTabBar: '#1c1c1c',
  BgInput: '#1c1c1c',
  BgHover: 'rgba(255, 255, 255, 0.06)',
  BgActive: 'rgba(255, 255, 255, 0.1)',
  BgElevated: '#1c1c1c',
  BgSettingsSidebar: '#141414',
  BgSettingsDetail: '#181818',
  BorderSubtle: 'rgba(255, 255, 255, 0.08)',
  BorderLight: 'rgba(255, 255, 255, 0.12)',
  BorderFocus: 'rgba(255, 255, 255, 0.22)',
  TextPrimary: '#f4f4f5',
  TextSecondary: '#a1a1aa',
  TextMuted: '#71717a',
  Accent: '#f4f4f5',
  AccentSoft: '#d4d4d8',
  AccentMuted: '#a1a1aa',
  PrimaryForeground: '#18181b',
  Destructive: '#f87171',
};

export const COLOR_GROUPS: { title: string; hint: string; fields: string[] }[] = [
  {
    title: '布局区域',
    hint: '侧栏、会话、辅助面板与主编辑区背景',
    fields: ['BgMenuBar', 'BgSession', 'BgAuxiliary', 'BgEditor', 'BgTabBar', 'BgBase', 'BgSurface', 'BgMuted'],
  },
  {
    title: '控件与浮层',
    hint: '输入框、悬停、卡片与设置页区域',
    fields: ['BgInput', 'BgHover', 'BgActive', 'BgElevated', 'BgSettingsSidebar', 'BgSettingsDetail'],
  },
  { title: '文字', hint: '主文案与辅助说明', fields: ['TextPrimary', 'TextSecondary', 'TextMuted'] },
  { title: '边框', hint: '分割线与焦点描边', fields: ['BorderSubtle', 'BorderLight', 'BorderFocus'] },
  {
    title: '强调与状态',
    hint: '按钮、链接与错误色',
    fields: ['Accent', 'AccentSoft', 'AccentMuted', 'PrimaryForeground', 'Destructive'],
  },
];

export interface Appearance {
  Mode: Mode;
  Colors: ThemeColors;
}

export function normalizeMode(m: unknown): Mode {
  const v = typeof m === 'string' ? m.trim().toLowerCase() : '';
  if (v === 'night') return 'dark';
  return v === 'light' || v === 'dark' || v === 'custom' ? v : 'system';
}

export function normalize(a: AppearanceConfig | null | undefined): Appearance {
  const colors: ThemeColors = { ...LIGHT_PALETTE };
  for (const [k, v] of Object.entries(a?.Colors ?? {})) {
    // Keys are read regardless of case, as the back end writes and reads them.
    const field = Object.keys(LIGHT_PALETTE).find((f) => f.toLowerCase() === k.toLowerCase());
    if (field && typeof v === 'string' && v !== '') colors[field] = v;
  }
  return { Mode: normalizeMode(a?.Mode), Colors: colors };
}

export function isDefaultSystem(a: Appearance): boolean {
  return a.Mode === 'system' && Object.entries(LIGHT_PALETTE).every(([k, v]) => a.Colors[k] === v);
}

// Whether a background colour reads as dark (custom palettes decide the page's scheme by it).
function looksDark(colour: string): boolean {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour.trim());
  let rgb: number[] | undefined;
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join('') : hex[1];
    rgb = [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
  } else {
    const m = /rgba?\(\s*(\d+)[ ,]+(\d+)[ ,]+(\d+)/i.exec(colour);
    if (m) rgb = [m[1], m[2], m[3]].map(Number);
  }
  if (!rgb) return false;
  return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2] < 128;
}

// The colours shown for an appearance, and whether they are dark.
export function resolve(a: Appearance, systemDark: boolean): { colors: ThemeColors; dark: boolean } {
  if (a.Mode === 'custom') return { colors: a.Colors, dark: looksDark(a.Colors.BgBase) };
  const dark = a.Mode === 'dark' || (a.Mode === 'system' && systemDark);
  return { colors: dark ? DARK_PALETTE : LIGHT_PALETTE, dark };
}

export const LOCAL_KEY = 'tovi.appearance';

export function readLocal(storage: Pick<Storage, 'getItem'> | undefined): Appearance | undefined {
  try {
    const text = storage?.getItem(LOCAL_KEY);
    return text ? normalize(JSON.parse(text)) : undefined;
  } catch {
    return undefined;
  }
}

// A copy kept by an earlier page with an explicit choice wins over settings that were never
// touched (still "system" with the default colours); the copy is then written to the settings.
export function shouldMigrate(local: Appearance | undefined, stored: Appearance): boolean {
  return !!local && local.Mode !== 'system' && isDefaultSystem(stored);
}

let current: Appearance = normalize(undefined);
const mq = typeof window !== 'undefined' ? window.matchMedia?.('(prefers-color-scheme: dark)') : undefined;

function localStore(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export function currentAppearance(): Appearance {
  return current;
}

// Paint an appearance (a preview or a saved one) and remember it locally.
export function applyAppearance(a: Appearance): void {
  current = { Mode: a.Mode, Colors: { ...a.Colors } };
  const { colors, dark } = resolve(current, !!mq?.matches);
  applyTheme(colors, dark);
  try {
    localStore()?.setItem(LOCAL_KEY, JSON.stringify(current));
  } catch {
    // A page without storage still paints.
  }
}

// Read the settings' appearance and paint it.
export async function reloadAppearance(): Promise<void> {
  const cfg = await getConfig();
  applyAppearance(normalize(cfg?.Appearance));
}

// For the frame: the local copy at once, then the settings' (migrating the local copy when the
// settings were never touched); again after the settings are replaced; and the system's changes.
export function useAppearanceRoot(): void {
  useEffect(() => {
    const local = readLocal(localStore());
    if (local) applyAppearance(local);
    let live = true;
    getConfig().then(
      (cfg) => {
        if (!live) return;
        const stored = normalize(cfg?.Appearance);
        if (shouldMigrate(local, stored) && local) {
          applyAppearance(local);
          call('SaveAppearance', local).catch(() => {});
        } else {
          applyAppearance(stored);
        }
      },
      () => {},
    );
    const off = on('config:replaced', () => {
      reloadAppearance().catch(() => {});
    });
    const changed = () => applyAppearance(current);
    mq?.addEventListener('change', changed);
    return () => {
      live = false;
      off();
      mq?.removeEventListener('change', changed);
    };
  }, []);
}
