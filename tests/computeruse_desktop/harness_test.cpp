// The harness offers the computer-use tools while the switch is on and this desktop supports them.
#include <algorithm>

#include "harness/harness_fixture.h"

namespace harness_test {
namespace {

const std::vector<std::string> kComputerUse = {"find_roots", "observe_ui", "search_ui", "expand_ui",
                                               "inspect_ui", "act_ui",     "wait_for"};

std::vector<std::string> tail(const std::vector<std::string>& names, size_t n) {
  return std::vector<std::string>(names.end() - std::min(n, names.size()), names.end());
}

TEST_F(HarnessTest, ComputerUseToolsFollowTheSwitch) {
  auto without = h->ToolNames();
  EXPECT_EQ(std::find(without.begin(), without.end(), "find_roots"), without.end());
  EXPECT_FALSE(h->ComputerUse());

  ASSERT_FALSE(h->SetComputerUse(true));
  EXPECT_TRUE(h->ComputerUse());
  auto with = h->ToolNames();
  std::vector<std::string> want = {"delete_skill"};
  want.insert(want.end(), kComputerUse.begin(), kComputerUse.end());
  EXPECT_EQ(tail(with, 8), want);
  EXPECT_EQ(with.size(), without.size() + 7);
  ASSERT_FALSE(h->SetComputerUse(true));
  EXPECT_EQ(h->ToolNames(), with);

  ASSERT_FALSE(h->SetComputerUse(false));
  EXPECT_FALSE(h->ComputerUse());
  EXPECT_EQ(h->ToolNames(), without);

  // A whole configuration with the switch on offers them at once, as does a harness built on it.
  auto cfg = Config();
  cfg.System.ComputerUse = true;
  ASSERT_FALSE(h->ReplaceUserConfig(cfg));
  EXPECT_EQ(tail(h->ToolNames(), 7), kComputerUse);
  Open([](config::Config& c) { c.System.ComputerUse = true; });
  EXPECT_TRUE(h->ComputerUse());
  EXPECT_EQ(tail(h->ToolNames(), 7), kComputerUse);
}

}  // namespace
}  // namespace harness_test
