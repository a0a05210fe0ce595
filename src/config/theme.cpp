/*
 * Describes the theme colours once, as a table of member pointers with their JSON name, settings
 * key, default and a "--" style name. Every conversion is driven from that table: defaults,
 * merging, normalising an AppearanceConfig, the flat settings keys, and JSON in both directions.
 * Adding a colour means adding a ThemeColors member, a row here and the matching count.
 */
#include "config/theme.h"

#include "base/json.h"
#include "base/text.h"

namespace config {

const std::array<ThemeColorField, kThemeColorCount>& ThemeColorFields() {
  using T = ThemeColors;
  // Row order sets the order of AppearanceKeys and of the JSON output. Destructive's last text is
  // "--input-error-color", not one derived from its name.
  static const std::array<ThemeColorField, kThemeColorCount> fields = {{
      {&T::BgBase, "BgBase", "bg_base", "#ffffff", "--bg-base"},
      {&T::BgSurface, "BgSurface", "bg_surface", "#fafafa", "--bg-surface"},
      {&T::BgMuted, "BgMuted", "bg_muted", "#f4f4f5", "--bg-muted"},
      {&T::BgMenuBar, "BgMenuBar", "bg_menu_bar", "#f2f2f3", "--bg-menu-bar"},
      {&T::BgSession, "BgSession", "bg_session", "#ffffff", "--bg-session"},
      {&T::BgAuxiliary, "BgAuxiliary", "bg_auxiliary", "#fafafa", "--bg-auxiliary"},
      {&T::BgEditor, "BgEditor", "bg_editor", "#ffffff", "--bg-editor"},
      {&T::BgTabBar, "BgTabBar", "bg_tab_bar", "#f4f4f5", "--bg-tab-bar"},
      {&T::BgInput, "BgInput", "bg_input", "#ffffff", "--bg-input"},
      {&T::BgHover, "BgHover", "bg_hover", "rgba(0, 0, 0, 0.04)", "--bg-hover"},
      {&T::BgActive, "BgActive", "bg_active", "rgba(0, 0, 0, 0.06)", "--bg-active"},
      {&T::BgElevated, "BgElevated", "bg_elevated", "#ffffff", "--bg-elevated"},
      {&T::BgSettingsSidebar, "BgSettingsSidebar", "bg_settings_sidebar", "#ececee",
       "--bg-settings-sidebar"},
      {&T::BgSettingsDetail, "BgSettingsDetail", "bg_settings_detail", "#f5f5f7",
       "--bg-settings-detail"},
      {&T::BorderSubtle, "BorderSubtle", "border_subtle", "rgba(0, 0, 0, 0.06)", "--border-subtle"},
      {&T::BorderLight, "BorderLight", "border_light", "rgba(0, 0, 0, 0.1)", "--border-light"},
      {&T::BorderFocus, "BorderFocus", "border_focus", "rgba(0, 0, 0, 0.18)", "--border-focus"},
      {&T::TextPrimary, "TextPrimary", "text_primary", "#18181b", "--text-primary"},
      {&T::TextSecondary, "TextSecondary", "text_secondary", "#52525b", "--text-secondary"},
      {&T::TextMuted, "TextMuted", "text_muted", "#a1a1aa", "--text-muted"},
      {&T::Accent, "Accent", "accent", "#18181b", "--accent"},
      {&T::AccentSoft, "AccentSoft", "accent_soft", "#3f3f46", "--accent-soft"},
      {&T::AccentMuted, "AccentMuted", "accent_muted", "#71717a", "--accent-muted"},
      {&T::PrimaryForeground, "PrimaryForeground", "primary_foreground", "#ffffff",
       "--primary-foreground"},
      {&T::Destructive, "Destructive", "destructive", "#ef4444", "--input-error-color"},
  }};
  return fields;
}

ThemeColors DefaultThemeColors() {
  ThemeColors c;
  for (const auto& f : ThemeColorFields()) c.*f.Field = f.Default;
  return c;
}

ThemeColors MergeThemeColors(const ThemeColors& colors, const ThemeColors& base) {
  ThemeColors out = base;
  for (const auto& f : ThemeColorFields()) {
    // Only non-empty values override. For example, colors with just Accent set to "#ff0000"
    // returns base with only Accent replaced.
    if (!(colors.*f.Field).empty()) out.*f.Field = colors.*f.Field;
  }
  return out;
}

AppearanceMode NormalizeAppearanceMode(std::string_view mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  // The input is trimmed and lower-cased before the comparison. Anything matching none of the
  // light, dark or custom constants, the empty text included, becomes the system mode.
  if (m == kAppearanceLight || m == kAppearanceDark || m == kAppearanceCustom) return m;
  return kAppearanceSystem;
}

void AppearanceConfig::Normalize() {
  Mode = NormalizeAppearanceMode(Mode);
  Colors = MergeThemeColors(Colors, DefaultThemeColors());
}

std::vector<std::pair<std::string, std::string>> AppearanceKeys(const AppearanceConfig& a) {
  // Uses a normalized copy, so every colour key gets a value even when a is empty. The result
  // holds 1 + kThemeColorCount pairs, with the mode first.
  AppearanceConfig n = a;
  n.Normalize();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(1 + kThemeColorCount);
  out.emplace_back("appearance.mode", n.Mode);
  for (const auto& f : ThemeColorFields()) {
    out.emplace_back(std::string("appearance.colors.") + f.Key, n.Colors.*f.Field);
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const ThemeColors& v) {
  j = nlohmann::ordered_json::object();
  // Uses the Name column (e.g. "BgBase"), whereas settings keys use the Key column ("bg_base").
  for (const auto& f : ThemeColorFields()) j[f.Name] = v.*f.Field;
}

void from_json(const nlohmann::json& j, ThemeColors& v) {
  // Resetting first keeps colours absent from j from holding values left in v by an earlier use.
  v = ThemeColors{};
  for (const auto& f : ThemeColorFields()) v.*f.Field = base::GetString(j, f.Name);
}

void to_json(nlohmann::ordered_json& j, const AppearanceConfig& v) {
  j = nlohmann::ordered_json::object();
  j["Mode"] = v.Mode;
  j["Colors"] = v.Colors;
}

void from_json(const nlohmann::json& j, AppearanceConfig& v) {
  v = AppearanceConfig{};
  v.Mode = base::GetString(j, "Mode");
  // A missing or non-object Colors leaves the default-constructed colours. Normalize is not called
  // here.
  if (const auto* colors = base::Find(j, "Colors"); colors && colors->is_object()) {
    from_json(*colors, v.Colors);
  }
}

}  // namespace config
