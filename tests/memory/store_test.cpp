/*
 * Checks the memory store against a real temporary folder. Opening creates the playbooks folder
 * and seeds user.md with the template, and WriteUser and AppendPreference then edit that one file.
 * Each test starts from a store opened in SetUp and reads user.md straight from disk. The cases
 * cover crash-damaged files, size and emptiness limits, hand edits made between calls, and links
 * that lead out of the folder.
 */
#include "memory/store.h"

#include <gtest/gtest.h>

#include "fixtures/temp_tree.h"
#include "memory/user_notes.h"

namespace memory {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(t_ / "data/memory");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
  }
  std::string user() const { return t_.Read("data/memory/user.md"); }

  fixtures::TempTree t_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, OpenCreatesLayoutAndKeepsAnEditedUserFile) {
  EXPECT_TRUE(t_.Exists("data/memory/playbooks"));
  EXPECT_EQ(user(), kInitialUserContent);
  EXPECT_EQ(store_->Root(), t_ / "data/memory");

  t_.Write("data/memory/user.md", "edited by hand");
  ASSERT_TRUE(Store::Open(t_ / "data/memory").ok());
  EXPECT_EQ(user(), "edited by hand");

  // The template is written without waiting for the disk: a file a crash left empty or
  // zero-filled gets it again at the next start; a one-character note is the user's.
  for (const auto& [left, repaired] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {std::string(64, '\0'), true}, {"-", false}}) {
    // Each round writes what a crash might leave and then reopens. The 64 NUL bytes count as
    // empty, while the one-character file is kept byte for byte.
    t_.Write("data/memory/user.md", left);
    ASSERT_TRUE(Store::Open(t_ / "data/memory").ok());
    EXPECT_EQ(user(), repaired ? std::string(kInitialUserContent) : left)
        << left.size() << " bytes left";
  }
}

TEST_F(StoreTest, OpenFailsWhenTheFolderCannotBeMade) {
  t_.Write("file", "x");
  // The parent path is a regular file, so mkdir fails with "not a directory", and Open reports
  // that failure wrapped in two prefixes.
  auto s = Store::Open(t_ / "file/memory");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "create memory dir: mkdir " + t_.Path() + "/file/memory: not a directory");
}

TEST_F(StoreTest, WriteUser) {
  auto err = store_->WriteUser("   ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "empty user memory");
  EXPECT_EQ(user(), kInitialUserContent);

  // A missing final newline is added, so "x" is stored as "x\n". Text that already ends in a
  // newline is stored as given, with its inner and trailing spaces.
  EXPECT_FALSE(store_->WriteUser("x"));
  EXPECT_EQ(user(), "x\n");
  EXPECT_FALSE(store_->WriteUser("  kept as typed  \n"));
  EXPECT_EQ(user(), "  kept as typed  \n");

  // The 1048577 bytes plus the added newline give the 1048578 in the message. The limit is 1 << 20
  // = 1048576, and the earlier content survives.
  err = store_->WriteUser(std::string((1 << 20) + 1, 'a'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "user memory too large (1048578 bytes; at most 1048576)");
  EXPECT_EQ(user(), "  kept as typed  \n");
}

TEST_F(StoreTest, AppendPreferenceReadsTheFileAfresh) {
  EXPECT_FALSE(store_->AppendPreference(" prefers dark mode "));
  EXPECT_EQ(user(),
            "# User\n\n## Preferences\n- prefers dark mode\n\n## Identity\n- (none yet)\n\n"
            "## Constraints\n- Do not store secrets, passwords, or one-shot IDs here.\n");

  // A hand edit between calls is what the next append works on.
  t_.Write("data/memory/user.md", "## Preferences\r\n- tea\r\n\r\n\r\n## Identity\r\n- Ana\r\n");
  // The CRLF file is read again and its line ends come back as LF. The three blank lines close up
  // to one, and the newline inside "a\nb" becomes a space.
  EXPECT_FALSE(store_->AppendPreference("a\nb"));
  EXPECT_EQ(user(), "## Preferences\n- tea\n- a b\n\n## Identity\n- Ana\n");

  auto err = store_->AppendPreference(" \n ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "empty preference");

  // With user.md gone, the append fails while reading and does not create the file again.
  std::filesystem::remove(t_ / "data/memory/user.md");
  err = store_->AppendPreference("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "read user memory: open " + t_.Path() +
                                "/data/memory/user.md: no such file or directory");
  EXPECT_FALSE(t_.Exists("data/memory/user.md"));
}

TEST_F(StoreTest, NothingIsReadOrWrittenThroughALinkLeadingOutside) {
  t_.Write("outside.md", "## Preferences\n- outside\n");
  std::filesystem::remove(t_ / "data/memory/user.md");
  t_.Symlink(t_ / "outside.md", "data/memory/user.md");

  // Both the reading path and the writing path refuse the link, and outside.md keeps its text.
  auto err = store_->AppendPreference("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "read user memory: open " + t_.Path() +
                                "/data/memory/user.md: path escapes the base directory");
  err = store_->WriteUser("y");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "write user memory: open " + t_.Path() +
                                "/data/memory/user.md: path escapes the base directory");
  EXPECT_EQ(t_.Read("outside.md"), "## Preferences\n- outside\n");
}

TEST_F(StoreTest, HugeAndBinaryUserFiles) {
  // Ten bytes past the 1048576 limit give the 1048586 in the message, so the append stops at the
  // read.
  t_.Write("data/memory/user.md", std::string((1 << 20) + 10, 'x'));
  auto err = store_->AppendPreference("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "read user memory: read " + t_.Path() +
                                "/data/memory/user.md: file too large (1048586 bytes; at most "
                                "1048576)");

  // Binary junk is still text to the notes functions: nothing is lost, the bullet goes at the end.
  const std::string junk("\x00\xff\xfe## Pre\x01", 8);
  // The partial "## Pre" is not taken as the Preferences heading, so a new section is added after
  // one blank line.
  t_.Write("data/memory/user.md", junk);
  EXPECT_FALSE(store_->AppendPreference("x"));
  EXPECT_EQ(user(), junk + "\n\n## Preferences\n- x\n");
}

}  // namespace
}  // namespace memory
