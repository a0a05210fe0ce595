// The window's room for the file preview: how much wider it gets and what closing gives back.
#include "shell/preview_width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

TEST(PreviewWidening, WiderBy420AsFarAsTheWorkAreaAllows) {
  struct Case {
    int width, available;
    std::optional<int> want;
  } cases[] = {
      {1024, 1920, 1444},          // room for all of it
      {1024, 1280, 1254},          // 98 % of 1280 is 1254.4: whole pixels
      {1024, 1000, std::nullopt},  // already wider than 98 % of the work area: left alone
      {1253, 1280, std::nullopt},  // one pixel to gain is none
      {1252, 1280, 1254},          // two are
      {1500, 1600, 1568},
      {1024, 0, std::nullopt},     // no work area known
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WidenedWidth(c.width, c.available), c.want) << c.width << " on " << c.available;
  }
}

// Each case is one preview's life: the window as it is when the preview opens, then as it is when
// it closes, and what each step sets.
TEST(PreviewWidening, ClosingGivesBackTheWidthItHadBefore) {
  struct Step {
    bool open;
    WindowWidthState w;
    std::optional<int> want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"widened and restored",
       {{true, {1024, false, 1920}, 1444}, {false, {1444, false, 1920}, 1024}}},
      {"the user resized it meanwhile: still its width from before",
       {{true, {1024, false, 1920}, 1444}, {false, {1300, false, 1920}, 1024}}},
      {"a pixel off is the same width",
       {{true, {1024, false, 1920}, 1444}, {false, {1025, false, 1920}, std::nullopt}}},
      {"maximised when it opens: not touched, nothing to restore after unmaximising",
       {{true, {1920, true, 1920}, std::nullopt}, {false, {1024, false, 1920}, std::nullopt}}},
      {"maximised when it closes: left so, and forgotten",
       {{true, {1024, false, 1920}, 1444},
        {false, {1920, true, 1920}, std::nullopt},
        {false, {1444, false, 1920}, std::nullopt}}},
      {"no room to widen, then resized by the user: its width from before comes back",
       {{true, {1254, false, 1280}, std::nullopt}, {false, {1100, false, 1280}, 1254}}},
      {"a second open keeps the first width",
       {{true, {1024, false, 1920}, 1444},
        {true, {1444, false, 1920}, std::nullopt},
        {false, {1444, false, 1920}, 1024}}},
      {"a close without an open", {{false, {1024, false, 1920}, std::nullopt}}},
  };
  for (const auto& c : cases) {
    PreviewWidening p;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      EXPECT_EQ(s.open ? p.Open(s.w) : p.Close(s.w), s.want) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace shell
