// The 25 colours of the appearance settings as style variables on the root element, set one by one
// through style.setProperty (no inline style text, which the content security policy refuses).
import type { ThemeColors } from '../bridge/types';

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

export function applyTheme(colors: ThemeColors, dark: boolean, root: HTMLElement = document.documentElement): void {
  for (const [field, variable] of THEME_VARIABLES) root.style.setProperty(variable, colors[field] ?? '');
  root.dataset.theme = dark ? 'dark' : 'light';
}
