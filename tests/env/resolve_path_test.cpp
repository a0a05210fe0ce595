#include <gtest/gtest.h>

#include "env/execution_env.h"
#include "fixtures/temp_tree.h"

namespace env {
namespace {

class ResolvePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Write("ws/src/a.txt", "a");
    t_.Write("ws/skills/local.txt", "shadowed");
    t_.Write("PROJ/secret.txt", "s");
    t_.Write("WS/secret.txt", "s");
    t_.Write("skillsdir/foo/SKILL.md", "skill");
    t_.Write("outside/x.txt", "x");
    t_.Symlink("../outside", "ws/linkout");
    ws_ = t_ / "ws";
    auto e = ExecutionEnv::New(ws_);
    ASSERT_TRUE(e.ok());
    env_ = *e;
  }

  fixtures::TempTree t_;
  std::string ws_;
  std::shared_ptr<ExecutionEnv> env_;
};

TEST_F(ResolvePathTest, ConfinedToTheWorkspace) {
  struct Case {
    std::string path, want, err;
  };
  for (const auto& c : std::vector<Case>{
           {"", ws_, ""},
           {"src/a.txt", ws_ + "/src/a.txt", ""},
           {ws_ + "/src/a.txt", ws_ + "/src/a.txt", ""},
           {"new/sub/file.txt", ws_ + "/new/sub/file.txt", ""},
           // The failure shows the cleaned absolute candidate.
           {"../x", "", "path outside work dir: " + t_ / "x"},
           // A sibling differing only by letter case is another folder.
           {"../WS/secret.txt", "", "path outside work dir: " + t_ / "WS/secret.txt"},
           {t_ / "WS/secret.txt", "", "path outside work dir: " + t_ / "WS/secret.txt"},
           {"linkout/x.txt", "", "path outside work dir: " + ws_ + "/linkout/x.txt"},
           {"/etc/passwd", "", "path outside work dir: /etc/passwd"}}) {
    auto r = env_->ResolvePath(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.err) << c.path;
    }
  }
}

TEST_F(ResolvePathTest, SkillsPrefixReachesTheSkillsFolder) {
  env_->SetSkillsRoot("  " + t_ / "skillsdir" + "\n");
  EXPECT_EQ(env_->SkillsDir(), t_ / "skillsdir");
  struct Case {
    std::string path, want, err;
  };
  for (const auto& c :
       std::vector<Case>{{"skills/foo/SKILL.md", t_ / "skillsdir/foo/SKILL.md", ""},
                         {"skills", t_ / "skillsdir", ""},
                         {"./skills/foo", t_ / "skillsdir/foo", ""},
                         {"skills/new/x.md", t_ / "skillsdir/new/x.md", ""},
                         {"Skills/local.txt", ws_ + "/Skills/local.txt", ""},
                         {"skills/../src/a.txt", ws_ + "/src/a.txt", ""},
                         // The workspace's own skills folder is reachable by absolute path only.
                         {ws_ + "/skills/local.txt", ws_ + "/skills/local.txt", ""}}) {
    auto r = env_->ResolvePath(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.path;
  }
  t_.Symlink("../outside", "skillsdir/out");
  auto r = env_->ResolvePath("skills/out/x.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "path outside skills dir: skills/out/x.txt");

  // Global access leaves the skills rule in force and takes everything else as typed.
  env_->SetGlobalAccess(true);
  EXPECT_EQ(*env_->ResolvePath("skills/foo"), t_ / "skillsdir/foo");
  EXPECT_EQ(*env_->ResolvePath("/nonexistent//x/../y"), "/nonexistent/y");
  EXPECT_EQ(*env_->ResolvePath("linkout/x.txt"), ws_ + "/linkout/x.txt");
}

TEST_F(ResolvePathTest, SettingsAndWorkspaceChanges) {
  EXPECT_FALSE(env_->GlobalAccess());
  env_->SetSkillsRoot(t_ / "not-there");
  EXPECT_EQ(env_->SkillsDir(), t_ / "not-there");

  // Reading a file and switching workspaces forgets the record.
  ASSERT_TRUE(env_->ReadFile("src/a.txt").ok());
  ASSERT_FALSE(env_->SetWorkDir(t_ / "second/nested").has_value());
  EXPECT_EQ(env_->WorkDir(), t_ / "second/nested");
  ASSERT_FALSE(env_->SetWorkDir(ws_).has_value());
  auto err = env_->WriteFile("src/a.txt", "b");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "file has not been read yet; read it before editing: src/a.txt");

  // A workspace that cannot be created leaves the setting alone.
  t_.Write("afile", "");
  auto bad = env_->SetWorkDir(t_ / "afile/sub");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Message().rfind("create work dir: ", 0), 0u) << bad->Message();
  EXPECT_EQ(env_->WorkDir(), ws_);

  // The empty path is the workspace even after it was removed.
  auto gone = ExecutionEnv::New(t_ / "gone");
  ASSERT_TRUE(gone.ok());
  std::filesystem::remove(t_ / "gone");
  EXPECT_EQ(*(*gone)->ResolvePath(""), t_ / "gone");
}

TEST_F(ResolvePathTest, OperatingSystemSettingPicksTheShell) {
  env_->SetOS("linux");
  EXPECT_EQ(env_->OS(), "linux");
  env_->SetOS("macos");
  EXPECT_EQ(env_->OS(), "macos");
  // An imported Windows setting runs pwsh only when there is one; otherwise bash runs and the
  // environment says so.
  env_->SetOS("Windows ");
  EXPECT_EQ(env_->OS(), WindowsShellLabel() == "bash" ? "linux" : "Windows ");
}

}  // namespace
}  // namespace env
