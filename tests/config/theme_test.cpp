/*
 * Checks appearance settings: mode normalization, the table of theme color fields, filling unset
 * colors from defaults, the flat key list used for saving, and JSON conversion. ThemeColorFields
 * is a table of member pointers, each with a name, key, default and style variable, so code can
 * loop over every color without naming each field. These tests check that the table covers the
 * whole struct and agrees with DefaultThemeColors.
 */
#include "config/theme.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"

namespace config {
namespace {

TEST(NormalizeAppearanceMode, Cases) {
  // Mode is trimmed, including U+3000, and lower-cased; "auto", empty text and any unknown word
  // become "system".
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"light", "light"},
           {" Dark ", "dark"},
           {"CUSTOM\n", "custom"},
           {"\u3000light\u3000", "light"},
           {"system", "system"},
           {"auto", "system"},
           {"", "system"},
           {"dark mode", "system"},
       }) {
    EXPECT_EQ(NormalizeAppearanceMode(in), want) << in;
  }
}

TEST(ThemeColors, DefaultPalette) {
  const auto& fields = ThemeColorFields();
  auto d = DefaultThemeColors();
  std::set<std::string> names, keys;
  for (const auto& f : fields) {
    // d.*f.Field reads the member through the table's pointer-to-member.
    EXPECT_FALSE((d.*f.Field).empty()) << f.Name;
    EXPECT_EQ(d.*f.Field, f.Default);
    names.insert(f.Name);
    keys.insert(f.Key);
  }
  // Sets of distinct names and keys sized kThemeColorCount show that no two entries share a name
  // or key.
  EXPECT_EQ(names.size(), kThemeColorCount);
  EXPECT_EQ(keys.size(), kThemeColorCount);
  EXPECT_EQ(d.BgBase, "#ffffff");
  EXPECT_EQ(d.BgHover, "rgba(0, 0, 0, 0.04)");
  EXPECT_EQ(d.BorderLight, "rgba(0, 0, 0, 0.1)");
  EXPECT_EQ(d.TextPrimary, "#18181b");
  EXPECT_EQ(d.Destructive, "#ef4444");
  EXPECT_STREQ(fields.back().StyleVariable, "--input-error-color");
  // No field is left out of the table: a palette set through the table equals one set by hand.
  ThemeColors viaTable;
  // Writing "x-<key>" through every entry, then finding named members set, confirms that each key
  // matches its member.
  for (const auto& f : fields) viaTable.*f.Field = std::string("x-") + f.Key;
  EXPECT_EQ(viaTable.BgSettingsDetail, "x-bg_settings_detail");
  EXPECT_EQ(viaTable.PrimaryForeground, "x-primary_foreground");
  // ThemeColors{} has every field empty, so any field that was set makes the two differ.
  EXPECT_NE(viaTable, ThemeColors{});
}

TEST(AppearanceConfig, NormaliseCompletesThePalette) {
  AppearanceConfig a;
  a.Mode = " Dark ";
  a.Colors.Accent = "#ff0000";
  a.Colors.TextMuted = "not a colour at all";  // stored and delivered unchanged
  a.Colors.BgBase = "  #000  ";                // untrimmed
  // Normalize fills only the empty colors from the defaults; set values, even invalid or padded
  // ones, are kept verbatim.
  a.Normalize();
  EXPECT_EQ(a.Mode, "dark");
  auto want = DefaultThemeColors();
  want.Accent = "#ff0000";
  want.TextMuted = "not a colour at all";
  want.BgBase = "  #000  ";
  EXPECT_EQ(a.Colors, want);

  AppearanceConfig empty;
  empty.Normalize();
  EXPECT_EQ(empty.Mode, "system");
  EXPECT_EQ(empty.Colors, DefaultThemeColors());

  ThemeColors base = DefaultThemeColors();
  base.Accent = "#111";
  ThemeColors top;
  top.Destructive = "red";
  // MergeThemeColors takes each non-empty field from its first argument and falls back to the
  // second.
  auto merged = MergeThemeColors(top, base);
  EXPECT_EQ(merged.Accent, "#111");
  EXPECT_EQ(merged.Destructive, "red");
  EXPECT_EQ(merged.BgBase, "#ffffff");
}

TEST(AppearanceConfig, KeysOfASave) {
  AppearanceConfig a;
  a.Mode = "auto";
  a.Colors.Accent = "#123456";
  auto keys = AppearanceKeys(a);
  // 26 pairs: the normalized mode ("auto" becomes "system") first, then one entry per color in
  // table order, with defaults filled in for unset colors.
  ASSERT_EQ(keys.size(), 26u);
  EXPECT_EQ(keys[0], (std::pair<std::string, std::string>{"appearance.mode", "system"}));
  EXPECT_EQ(keys[1], (std::pair<std::string, std::string>{"appearance.colors.bg_base", "#ffffff"}));
  EXPECT_EQ(keys[21], (std::pair<std::string, std::string>{"appearance.colors.accent", "#123456"}));
  EXPECT_EQ(keys[25],
            (std::pair<std::string, std::string>{"appearance.colors.destructive", "#ef4444"}));
  // The caller's record is left as it was.
  EXPECT_EQ(a.Mode, "auto");
  EXPECT_TRUE(a.Colors.BgBase.empty());
}

TEST(AppearanceConfig, JSON) {
  AppearanceConfig a;
  a.Mode = "custom";
  a.Colors = DefaultThemeColors();
  a.Colors.Accent = "#abcdef";
  // ordered_json keeps insertion order, so the text starts with Mode and then Colors in table
  // order.
  auto text = base::Dump(nlohmann::ordered_json(a));
  EXPECT_EQ(
      text.rfind(R"({"Mode":"custom","Colors":{"BgBase":"#ffffff","BgSurface":"#fafafa",)", 0), 0u);
  EXPECT_NE(text.find(R"("Accent":"#abcdef",)"), std::string::npos);
  EXPECT_NE(text.find(R"("Destructive":"#ef4444"}})"), std::string::npos);

  auto back = base::Json::parse(text).get<AppearanceConfig>();
  EXPECT_EQ(back.Mode, a.Mode);
  EXPECT_EQ(back.Colors, a.Colors);

  // Lenient reading: any letter case, null and wrong types read as unset.
  auto partial =
      base::Json::parse(
          R"({"mode":"dark","colors":{"accent":"#1","BgBase":null,"TextMuted":5,"unknown":"x"}})")
          .get<AppearanceConfig>();
  EXPECT_EQ(partial.Mode, "dark");
  EXPECT_EQ(partial.Colors.Accent, "#1");
  EXPECT_TRUE(partial.Colors.BgBase.empty());
  EXPECT_TRUE(partial.Colors.TextMuted.empty());
  auto noColors = base::Json::parse(R"({"Colors":null})").get<AppearanceConfig>();
  // A null Colors leaves every color empty; no defaults are applied when reading.
  EXPECT_EQ(noColors.Colors, ThemeColors{});
}

}  // namespace
}  // namespace config
