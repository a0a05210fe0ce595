// The pieces of the dialog operations that need no desktop: an optional last argument on the
// bridge, filter patterns, and the answer of a shell without a desktop.
#include <gtest/gtest.h>

#include "base/json.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/host.h"

namespace shell {
namespace {

TEST(OpLastOptional, TheLastArgumentMayBeLeftOut) {
  Bridge b;
  // OpLastOptional lets the final parameter be left out or sent as null, and it then gets the
  // empty value. So Export takes zero or one argument, and Import takes one or two.
  b.OpLastOptional("Export", [](const std::string& path) { return "[" + path + "]"; });
  b.OpLastOptional("Import", [](bool force, const std::string& path) {
    return std::string(force ? "force:" : "") + path;
  });
  struct Case {
    std::string op, args, want;
  } cases[] = {
      {"Export", "[]", R"("[]")"},
      {"Export", R"(["/tmp/a.yaml"])", R"("[/tmp/a.yaml]")"},
      {"Export", "[null]", R"("[]")"},
      {"Import", "[true]", R"("force:")"},
      {"Import", R"([false, "/x"])", R"("/x")"},
  };
  for (const auto& c : cases) {
    auto r = b.CallText(c.op, c.args);
    ASSERT_TRUE(r.ok()) << c.op << c.args << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.op << c.args;
  }
  // The count messages name the allowed range, and the singular "argument" follows an upper bound
  // of 1.
  EXPECT_EQ(b.CallText("Import", "[]").error().Message(), "Import: want 1 or 2 arguments, got 0");
  EXPECT_EQ(b.CallText("Export", R"(["a","b"])").error().Message(),
            "Export: want 0 or 1 argument, got 2");
}

TEST(SplitFilterPattern, Cases) {
  EXPECT_EQ(SplitFilterPattern("*.yaml;*.yml"), (std::vector<std::string>{"*.yaml", "*.yml"}));
  // Whitespace around each pattern is trimmed, and empty pieces between semicolons are dropped.
  EXPECT_EQ(SplitFilterPattern(" *.md ; ;"), (std::vector<std::string>{"*.md"}));
  EXPECT_TRUE(SplitFilterPattern("").empty());
}

TEST(Host, WithoutADesktopAskForAPath) {
  // Overrides only Quit and OpenURL, so ShowDialog keeps the base Host behaviour, which answers
  // with the kNoDialogHere error.
  struct Plain : Host {
    void Quit(int) override {}
    base::Status OpenURL(const std::string&) override { return std::nullopt; }
  } host;
  auto r = host.ShowDialog(DialogRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), kNoDialogHere);
}

}  // namespace
}  // namespace shell
