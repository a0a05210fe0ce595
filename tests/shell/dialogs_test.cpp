// The pieces of the dialog operations that need no desktop: an optional last argument on the
// bridge, file URLs of folders, filter patterns, and what is refused before a handler is asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/host.h"

namespace shell {
namespace {

TEST(OpLastOptional, TheLastArgumentMayBeLeftOut) {
  Bridge b;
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
  EXPECT_EQ(b.CallText("Import", "[]").error().Message(), "Import: want 1 or 2 arguments, got 0");
  EXPECT_EQ(b.CallText("Export", R"(["a","b"])").error().Message(),
            "Export: want 0 or 1 argument, got 2");
}

TEST(PathToFileURL, Cases) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/home/me/skills", "file:///home/me/skills"},
      {"/home/me/my skills/技能", "file:///home/me/my%20skills/%E6%8A%80%E8%83%BD"},
      {"/a/b#c?d", "file:///a/b%23c%3Fd"},
      {R"(C:\Users\me\skills)", "file:///C:/Users/me/skills"},
      {R"(\\server\share\skills)", "file://server/share/skills"},
      {"relative/dir", "file:///relative/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathToFileURL(c.path), c.want) << c.path;
}

TEST(SplitFilterPattern, Cases) {
  EXPECT_EQ(SplitFilterPattern("*.yaml;*.yml"), (std::vector<std::string>{"*.yaml", "*.yml"}));
  EXPECT_EQ(SplitFilterPattern(" *.md ; ;"), (std::vector<std::string>{"*.md"}));
  EXPECT_TRUE(SplitFilterPattern("").empty());
}

TEST(OpenLocalFolder, RefusesWhatIsNotAFolder) {
  auto dir = std::filesystem::temp_directory_path() / "tovi-open-folder-test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "run.sh") << "#!/bin/sh\n";
  for (auto p : {dir / "run.sh", dir / "missing"}) {
    auto err = OpenLocalFolder(p.string());
    ASSERT_TRUE(err.has_value()) << p;
    EXPECT_EQ(err->Message(), "open folder: not a folder: " + p.string());
  }
  std::filesystem::remove_all(dir);
}

TEST(Host, WithoutADesktopAskForAPath) {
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
