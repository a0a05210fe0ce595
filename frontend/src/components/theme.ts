// The 25 colours of the appearance settings as style variables on the root element, set one by one
// through style.setProperty (no inline style text, which the content security policy refuses).
import type { Config, ThemeColors } from '../bridge/types';

// Field name → style variable, in the settings' order.
export const THEME_VARIABLES: [string, string][] = [
  ['BgBase', '--bg-base'],
  ['BgSurface', '--bg-surface'],
  ['BgMuted', '--bg-muted'],
  ['BgMenuBar', '--bg-menu-bar'],
  ['BgSession', '--bg-session'],
  ['BgAuxiliary', '--bg-auxiliary'],
  ['BgEditor', '--bg-editor'],
  ['BgTabBar', '--bg-tab-bar'],
  ['BgInput', '--bg-input'],
  ['BgHover', '--bg-hover'],
  ['BgActive', '--bg-active'],
  ['BgElevated', '--bg-elevated'],
  ['BgSettingsSidebar', '--bg-settings-sidebar'],
  ['BgSettingsDetail', '--bg-settings-detail'],
  ['BorderSubtle', '--border-subtle'],
  ['BorderLight', '--border-light'],
  ['BorderFocus', '--border-focus'],
  ['TextPrimary', '--text-primary'],
  ['TextSecondary', '--text-secondary'],
  ['TextMuted', '--text-muted'],
  ['Accent', '--accent'],
  ['AccentSoft', '--accent-soft'],
  ['AccentMuted', '--accent-muted'],
  ['PrimaryForeground', '--primary-foreground'],
  ['Destructive', '--input-error-color'],
];

export const LIGHT: ThemeColors = {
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

export const DARK: ThemeColors = {
  BgBase: '#18181b',
  BgSurface: '#1f1f23',
  BgMuted: '#27272a',
  BgMenuBar: '#141416',
  BgSession: '#18181b',
  BgAuxiliary: '#1c1c1f',
  BgEditor: '#18181b',
  BgTabBar: '#202024',
  BgInput: '#202024',
  BgHover: 'rgba(255, 255, 255, 0.06)',
  BgActive: 'rgba(255, 255, 255, 0.1)',
  BgElevated: '#232327',
  BgSettingsSidebar: '#1c1c1f',
  BgSettingsDetail: '#202024',
  BorderSubtle: 'rgba(255, 255, 255, 0.06)',
  BorderLight: 'rgba(255, 255, 255, 0.12)',
  BorderFocus: 'rgba(255, 255, 255, 0.24)',
  TextPrimary: '#f4f4f5',
  TextSecondary: '#c4c4cc',
  TextMuted: '#71717a',
  Accent: '#f4f4f5',
  AccentSoft: '#d4d4d8',
  AccentMuted: '#a1a1aa',
  PrimaryForeground: '#18181b',
  Destructive: '#f87171',
};

// The palette and whether it is dark, for a mode and the system's preference.
export function paletteFor(appearance: Config['Appearance'], systemDark: boolean): { colors: ThemeColors; dark: boolean } {
  const mode = (appearance?.Mode ?? 'system').trim().toLowerCase();
  if (mode === 'custom') {
    const colors = { ...LIGHT, ...Object.fromEntries(Object.entries(appearance?.Colors ?? {}).filter(([, v]) => v)) };
    return { colors, dark: false };
  }
  const dark = mode === 'dark' || (mode !== 'light' && systemDark);
  return { colors: dark ? DARK : LIGHT, dark };
}

export function applyTheme(colors: ThemeColors, dark: boolean, root: HTMLElement = document.documentElement): void {
  for (const [field, variable] of THEME_VARIABLES) root.style.setProperty(variable, colors[field] ?? LIGHT[field]);
  root.dataset.theme = dark ? 'dark' : 'light';
}
