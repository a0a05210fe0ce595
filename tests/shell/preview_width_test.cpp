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
// it closes, and what each step changes.
TEST(PreviewWidening, ClosingGivesBackTheWidthAndPlaceItHadBefore) {
  using C = WindowWidthChange;
  struct Step {
    bool open;
    WindowWidthState w;
    C want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"widened and restored",
       {{true, {1024, false, 1920}, C{1444, {}}}, {false, {1444, false, 1920}, C{1024, {}}}}},
      {"the user resized it meanwhile: still its width from before",
       {{true, {1024, false, 1920}, C{1444, {}}}, {false, {1300, false, 1920}, C{1024, {}}}}},
      {"a pixel off is the same width",
       {{true, {1024, false, 1920}, C{1444, {}}}, {false, {1025, false, 1920}, C{}}}},
      {"maximised when it opens: not touched, nothing to restore after unmaximising",
       {{true, {1920, true, 1920}, C{}}, {false, {1024, false, 1920}, C{}}}},
      {"maximised when it closes: left so, and forgotten",
       {{true, {1024, false, 1920}, C{1444, {}}},
        {false, {1920, true, 1920}, C{}},
        {false, {1444, false, 1920}, C{}}}},
      {"no room to widen, then resized by the user: its width from before comes back",
       {{true, {1254, false, 1280}, C{}}, {false, {1100, false, 1280}, C{1254, {}}}}},
      {"a second open keeps the first width",
       {{true, {1024, false, 1920}, C{1444, {}}},
        {true, {1444, false, 1920}, C{}},
        {false, {1444, false, 1920}, C{1024, {}}}}},
      {"a close without an open", {{false, {1024, false, 1920}, C{}}}},
      // The wider window would cross the work area's right edge: it moves left, and back.
      {"near the right edge: moved left just enough, then put back",
       {{true, {1024, false, 1920, 700}, C{1444, 476}},
        {false, {1444, false, 1920, 476}, C{1024, 700}}}},
      {"fits where it is: not moved",
       {{true, {1024, false, 1920, 476}, C{1444, {}}}, {false, {1444, false, 1920, 476}, C{1024, {}}}}},
      {"a second monitor's work area: its own left edge counts",
       {{true, {1024, false, 1920, 1920 + 700, 1920}, C{1444, 1920 + 476}},
        {false, {1444, false, 1920, 1920 + 476, 1920}, C{1024, 1920 + 700}}}},
      {"a panel on the left: the work area's edges count, not the screen's",
       {{true, {1200, false, 1500, 400, 60}, C{1470, 90}},
        {false, {1470, false, 1500, 90, 60}, C{1200, 400}}}},
      {"already hanging over the right edge, too wide to widen: left alone",
       {{true, {1500, false, 1500, 300}, C{}}, {false, {1500, false, 1500, 300}, C{}}}},
      {"moved by the user while open: stays where the user put it",
       {{true, {1024, false, 1920, 700}, C{1444, 476}},
        {false, {1444, false, 1920, 200}, C{1024, {}}}}},
      {"maximised when it closes: neither width nor place restored",
       {{true, {1024, false, 1920, 700}, C{1444, 476}}, {false, {1920, true, 1920, 0}, C{}}}},
  };
  for (const auto& c : cases) {
    PreviewWidening p;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      auto got = s.open ? p.Open(s.w) : p.Close(s.w);
      EXPECT_EQ(got.width, s.want.width) << c.name << ", step " << i;
      EXPECT_EQ(got.x, s.want.x) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace shell
