#include "platform/confined_dir.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "fixtures/temp_tree.h"

namespace platform {
namespace {

// Every case runs twice: through openat2 and through the element-by-element walk used where the
// kernel lacks it.
class ConfinedDirTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ForceElementWalkForTesting(GetParam());
    t_.Write("ws/sub/file.txt", "inside");
    t_.Write("outside/secret.txt", "secret");
    t_.Symlink("../outside", "ws/linkdir");
    t_.Symlink(t_ / "outside/secret.txt", "ws/abslink");
    t_.Symlink("../outside/new.txt", "ws/dangling");
    t_.Mkfifo("ws/fifo");
    auto d = Dir::OpenConfined(t_ / "ws");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    dir_.emplace(std::move(*d));
  }
  void TearDown() override { ForceElementWalkForTesting(false); }

  fixtures::TempTree t_;
  std::optional<Dir> dir_;
};

TEST_P(ConfinedDirTest, EscapesAreRefusedAtTheMomentOfUse) {
  for (const std::string rel : {"../outside/secret.txt", "sub/../../outside/secret.txt",
                                "/etc/hostname", "linkdir/secret.txt", "abslink"}) {
    auto f = dir_->Open(rel);
    ASSERT_FALSE(f.ok()) << rel;
    EXPECT_TRUE(base::Is(f.error(), ErrEscapes())) << rel << ": " << f.error().Message();
    auto st = dir_->Stat(rel);
    EXPECT_FALSE(st.ok()) << rel;
  }
  // A dangling link out is not followed to create its target.
  auto err = dir_->WriteFile("dangling", "x", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, ErrEscapes())) << err->Message();
  EXPECT_FALSE(t_.Exists("outside/new.txt"));
  // Nor are parents created through a link out.
  err = dir_->MkdirAll("linkdir/made", 0755);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(t_.Exists("outside/made"));
}

TEST_P(ConfinedDirTest, LinkSwappedInAfterTheCheckCannotLeadOut) {
  // The path was checked while sub was a real folder; then sub becomes a link out.
  ASSERT_TRUE(dir_->Stat("sub/file.txt").ok());
  ASSERT_EQ(std::rename((t_ / "ws/sub").c_str(), (t_ / "ws/sub-old").c_str()), 0);
  t_.Write("outside/file.txt", "secret");
  t_.Symlink("../outside", "ws/sub");
  auto f = dir_->Open("sub/file.txt");
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), ErrEscapes())) << f.error().Message();
  auto err = dir_->WriteFile("sub/file.txt", "overwritten", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(t_.Read("outside/file.txt"), "secret");
}

TEST_P(ConfinedDirTest, ReadsWritesAndCreatesInside) {
  auto f = dir_->Open("sub/file.txt");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Info().kind, FileKind::kRegular);
  EXPECT_EQ(f->Info().size, 6);
  EXPECT_EQ(*f->ReadAt(2, 100), "side");

  ASSERT_FALSE(dir_->MkdirAll("new/deeper", 0755).has_value());
  ASSERT_FALSE(dir_->WriteFile("new/deeper/a.txt", "hello", 0644).has_value());
  EXPECT_EQ(t_.Read("ws/new/deeper/a.txt"), "hello");
  // Overwriting replaces the content whole.
  ASSERT_FALSE(dir_->WriteFile("new/deeper/a.txt", "hi", 0644).has_value());
  EXPECT_EQ(t_.Read("ws/new/deeper/a.txt"), "hi");

  auto d = dir_->Open(".");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Info().kind, FileKind::kDirectory);

  // A link that stays inside is followed by openat2; the walk refuses every link (paths that
  // reach it are canonical, so a link there can only have been swapped in).
  t_.Symlink("sub/file.txt", "ws/innerlink");
  auto viaLink = dir_->Open("innerlink");
  EXPECT_EQ(viaLink.ok(), !GetParam());
  // Writing never follows or replaces a link in the last place.
  auto w = dir_->WriteFile("innerlink", "x", 0644);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(base::Is(*w, ErrEscapes())) << w->Message();
  EXPECT_EQ(t_.Read("ws/sub/file.txt"), "inside");
}

TEST_P(ConfinedDirTest, ReadWholeNoticesAFileThatGrewPastItsLimit) {
  t_.Write("ws/g.txt", "0123456789");
  auto f = dir_->Open("g.txt");
  ASSERT_TRUE(f.ok());
  std::string out;
  ASSERT_FALSE(f->ReadWhole(out, 10).has_value());
  EXPECT_EQ(out, "0123456789");
  // Grown after it was opened: the size taken then says 10, the read finds more.
  t_.Write("ws/g.txt", "0123456789abc");
  auto err = f->ReadWhole(out, 10);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, ErrTooLarge())) << err->Message();
  EXPECT_EQ(err->Message(), "read " + (t_ / "ws/g.txt") + ": file is larger than the limit");
  EXPECT_TRUE(out.empty());
}

TEST_P(ConfinedDirTest, FifoIsReportedNeverOpened) {
  // A FIFO without a writer would block an ordinary open for reading forever.
  auto f = dir_->Open("fifo");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Info().kind, FileKind::kOther);
  auto err = dir_->WriteFile("fifo", "x", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, ErrNotRegular())) << err->Message();
  auto c = dir_->OpenChildFile("fifo");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), ErrNotRegular()));
}

TEST_P(ConfinedDirTest, ListingNeverFollowsLinks) {
  t_.Write("ws/B.txt", "");
  t_.Write("ws/a.txt", "");
  auto list = dir_->List();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "abslink", "dangling", "fifo",
                                             "linkdir", "sub"}));
  EXPECT_EQ((*list)[5].kind, FileKind::kSymlink);
  EXPECT_EQ((*list)[6].kind, FileKind::kDirectory);
  EXPECT_FALSE(dir_->OpenChildDir("linkdir").ok());
  EXPECT_FALSE(dir_->OpenChildFile("abslink").ok());
  auto sub = dir_->OpenChildDir("sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(sub->OpenChildFile("file.txt").ok());
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfinedDirTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ElementWalk" : "Openat2"; });

TEST(ConfinedDir, UnconfinedTakesFullPaths) {
  fixtures::TempTree t;
  t.Write("x/y.txt", "data");
  auto d = Dir::Unconfined();
  auto f = d.Open(t / "x/y.txt");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f->ReadAt(0, 10), "data");
  ASSERT_FALSE(d.MkdirAll(t / "p/q", 0755).has_value());
  ASSERT_FALSE(d.WriteFile(t / "p/q/r.txt", "r", 0644).has_value());
  EXPECT_EQ(t.Read("p/q/r.txt"), "r");
  auto missing = d.Stat(t / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "stat " + (t / "nope") + ": no such file or directory");
}

}  // namespace
}  // namespace platform
