// Appearance: follow the system's light or dark setting, force one of them, or use a custom
// palette of 25 colours that the front end applies as style variables.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

// "system", "light", "dark" or "custom".
using AppearanceMode = std::string;
inline constexpr const char* kAppearanceSystem = "system";
inline constexpr const char* kAppearanceLight = "light";
inline constexpr const char* kAppearanceDark = "dark";
inline constexpr const char* kAppearanceCustom = "custom";

// Each colour is any CSS colour text; an empty one means "not set" (the default takes its place
// when the palette is normalised).
struct ThemeColors {
  std::string BgBase;
  std::string BgSurface;
  std::string BgMuted;
  std::string BgMenuBar;
  std::string BgSession;
  std::string BgAuxiliary;
  std::string BgEditor;
  std::string BgTabBar;
  std::string BgInput;
  std::string BgHover;
  std::string BgActive;
  std::string BgElevated;
  std::string BgSettingsSidebar;
  std::string BgSettingsDetail;
  std::string BorderSubtle;
  std::string BorderLight;
  std::string BorderFocus;
  std::string TextPrimary;
  std::string TextSecondary;
  std::string TextMuted;
  std::string Accent;
  std::string AccentSoft;
  std::string AccentMuted;
  std::string PrimaryForeground;
  std::string Destructive;

  bool operator==(const ThemeColors&) const = default;
};

// One colour of the palette: its field, JSON name, settings key (under "appearance.colors."),
// default, and the style variable the front end sets from it.
struct ThemeColorField {
  std::string ThemeColors::*Field;
  const char* Name;
  const char* Key;
  const char* Default;
  const char* StyleVariable;
};
inline constexpr size_t kThemeColorCount = 25;
// The 25 colours in field order.
const std::array<ThemeColorField, kThemeColorCount>& ThemeColorFields();

ThemeColors DefaultThemeColors();
// base with every non-empty colour of colors put in its place.
ThemeColors MergeThemeColors(const ThemeColors& colors, const ThemeColors& base);
// Trimmed and lower-cased; anything but "light", "dark" and "custom" is "system".
AppearanceMode NormalizeAppearanceMode(std::string_view mode);

struct AppearanceConfig {
  AppearanceMode Mode;
  ThemeColors Colors;

  // A valid mode and all 25 colours (the defaults where none is set), in place.
  void Normalize();
};

// The settings keys of the appearance with the values of a normalised copy, in the order a save
// writes them: "appearance.mode", then "appearance.colors.bg_base" to
// "appearance.colors.destructive".
std::vector<std::pair<std::string, std::string>> AppearanceKeys(const AppearanceConfig& a);

// JSON names are the field names ("Mode", "Colors", "BgBase", ...). Reading is lenient: names match
// regardless of case, null and values that are not texts leave a field empty.
void to_json(nlohmann::ordered_json& j, const ThemeColors& v);
void from_json(const nlohmann::json& j, ThemeColors& v);
void to_json(nlohmann::ordered_json& j, const AppearanceConfig& v);
void from_json(const nlohmann::json& j, AppearanceConfig& v);

}  // namespace config
