/*
 * Tests ExecutionEnv's file reads, writes and edits against a temporary tree, along with
 * BuildMiniDiff. Each FileOpsTest gets a fresh "ws" folder as the work dir and an env rooted
 * there, and compares error texts through err(), where "<ok>" stands for success. The env keeps a
 * record per file: a read (or its own write or edit) must come before any write or edit of an
 * existing file, and the record goes stale once the bytes change. The tests also cover truncated
 * reads, confinement to the work dir through symlinks, line-ending handling in edits, failed
 * writes that keep the old bytes, file modes and paths with NUL bytes.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/text.h"

#include "env/execution_env.h"
#include "env/mini_diff.h"
#include "fixtures/temp_tree.h"
#include "platform/confined_dir.h"

namespace env {
namespace {

class FileOpsTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE in SetUp stops the test before its body runs, so no test body ever sees a null
  // env_.
  void SetUp() override {
    t_.Mkdir("ws");
    auto e = ExecutionEnv::New(t_ / "ws");
    ASSERT_TRUE(e.ok());
    env_ = *e;
  }
  // A Status holding an error converts to true here, so an empty Status reads as "<ok>".
  std::string err(const base::Status& s) { return s ? s->Message() : "<ok>"; }
  template <class T>
  std::string err(const base::Result<T>& r) {
    return r.ok() ? "<ok>" : r.error().Message();
  }

  fixtures::TempTree t_;
  std::shared_ptr<ExecutionEnv> env_;
};

// A 3 MiB file with no limit comes back cut at 2 MiB (2097152 bytes), followed by a note that
// names the next offset to ask for.
TEST_F(FileOpsTest, ReadRangesAndTruncationNote) {
  std::string big(3 * 1024 * 1024, 'x');
  big[0] = 'A';
  t_.Write("ws/big.txt", big);
  auto r = env_->ReadFile("big.txt");
  ASSERT_TRUE(r.ok());
  const std::string note =
      "\n...[truncated: bytes 0-2097152 of 3145728 shown; call read again with "
      "offset=2097152 to continue]...";
  EXPECT_EQ(r->size(), 2097152 + note.size());
  EXPECT_EQ(r->substr(2097152), note);
  // Zero, negative and oversized limits all mean 2 MiB.
  for (int64_t limit : {0LL, -5LL, 5LL * 1024 * 1024}) {
    EXPECT_EQ(*env_->ReadFileRange("big.txt", 0, limit), *r) << limit;
  }
  t_.Write("ws/small.txt", "0123456789");
  // From offset 2 with limit 3, the read ends at byte 5 of 10, so a note is added. From offset 7,
  // three bytes reach the end exactly, so no note is added. An offset past the end gives an empty
  // string and no error.
  EXPECT_EQ(*env_->ReadFileRange("small.txt", 2, 3),
            "234\n...[truncated: bytes 2-5 of 10 shown; call read again with offset=5 to "
            "continue]...");
  EXPECT_EQ(*env_->ReadFileRange("small.txt", 7, 3), "789");
  EXPECT_EQ(*env_->ReadFileRange("small.txt", 50, 0), "");
  // Bytes as they are: no decoding, no binary check.
  t_.Write("ws/bin", std::string("\x00\xff\xfe", 3));
  EXPECT_EQ(*env_->ReadFile("bin"), std::string("\x00\xff\xfe", 3));
}

// An empty path resolves to the work dir itself, hence the double space in its message. While
// confined, a symlink leading out of ws is refused, even though its target exists.
TEST_F(FileOpsTest, ReadFailures) {
  t_.Mkdir("ws/dir");
  t_.Mkfifo("ws/fifo");
  t_.Write("outside/secret.txt", "s");
  t_.Symlink("../outside/secret.txt", "ws/linkout");
  struct Case {
    std::string path;
    int64_t offset;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"a.txt", -1, "offset must not be negative"},
           {"dir", 0, "read file: dir is a directory"},
           {"", 0, "read file:  is a directory"},
           // A FIFO would block the read forever.
           {"fifo", 0, "read file: fifo is not a regular file"},
           {"missing.txt", 0,
            "read file: open " + t_ / "ws/missing.txt" + ": no such file or directory"},
           {"linkout", 0, "path outside work dir: " + t_ / "ws/linkout"}}) {
    // Limit 0 means the default limit, so only the offset and the path decide each case.
    EXPECT_EQ(err(env_->ReadFileRange(c.path, c.offset, 0)), c.err) << c.path;
  }
  // With global access the link is followed.
  env_->SetGlobalAccess(true);
  EXPECT_EQ(*env_->ReadFile("linkout"), "s");
}

// Existing files need a recorded read before a write or an edit. The record is checked against the
// file's current state.
TEST_F(FileOpsTest, ReadBeforeWriteRule) {
  t_.Write("ws/a.txt", "one\n");
  EXPECT_EQ(err(env_->WriteFile("a.txt", "two\n")),
            "file has not been read yet; read it before editing: a.txt");
  EXPECT_EQ(err(env_->EditFile("a.txt", "one", "two", ReplaceMode::kUnique)),
            "file has not been read yet; read it before editing: a.txt");
  // New files, even in new folders, need no read.
  EXPECT_EQ(err(env_->WriteFile("new/deep/b.txt", "b")), "<ok>");
  EXPECT_EQ(t_.Read("ws/new/deep/b.txt"), "b");
  // After a write, an edit needs no new read; after the edit, neither does a write.
  EXPECT_EQ(err(env_->EditFile("new/deep/b.txt", "b", "c", ReplaceMode::kUnique)), "<ok>");
  EXPECT_EQ(err(env_->WriteFile("new/deep/b.txt", "d")), "<ok>");

  // Reading any range records the whole file.
  ASSERT_TRUE(env_->ReadFileRange("a.txt", 2, 1).ok());
  // A time older than the record still counts as fresh.
  t_.SetMtime("ws/a.txt", 1000);  // older than the record: still fresh
  EXPECT_EQ(err(env_->WriteFile("a.txt", "two\n")), "<ok>");

  // Touched (same bytes, newer time) passes; changed content fails.
  t_.SetMtime("ws/a.txt", 4000000000);
  // Only the timestamp moved, not the bytes, and the edit is allowed. The staleness check
  // therefore looks at the content, not only at the mtime.
  EXPECT_EQ(err(env_->EditFile("a.txt", "two", "three", ReplaceMode::kUnique)), "<ok>");
  // After a real content change, both write and edit are refused, and the other writer's bytes
  // stay in the file.
  t_.Write("ws/a.txt", "changed by someone else\n");
  t_.SetMtime("ws/a.txt", 4100000000);
  EXPECT_EQ(err(env_->WriteFile("a.txt", "mine")),
            "file modified since last read; read it again: a.txt");
  EXPECT_EQ(err(env_->EditFile("a.txt", "changed", "x", ReplaceMode::kUnique)),
            "file modified since last read; read it again: a.txt");
  EXPECT_EQ(t_.Read("ws/a.txt"), "changed by someone else\n");

  // Overwriting a folder or a FIFO is refused before anything happens.
  t_.Mkdir("ws/dir");
  // The folder was never read, so the read-before-write rule refuses it first.
  EXPECT_EQ(err(env_->WriteFile("dir", "x")),
            "file has not been read yet; read it before editing: dir");
}

// Under global access the record key is the spelling given. A read through "alias" does not cover
// a write through the "ws" spelling, although both name one file.
TEST_F(FileOpsTest, RecordKeysUnderGlobalAccessAreThePathsAsTyped) {
  t_.Write("ws/a.txt", "a");
  t_.Symlink("ws", "alias");
  env_->SetGlobalAccess(true);
  ASSERT_TRUE(env_->ReadFile(t_ / "alias/a.txt").ok());
  EXPECT_EQ(err(env_->WriteFile(t_ / "ws/a.txt", "b")),
            "file has not been read yet; read it before editing: " + t_ / "ws/a.txt");
  // Confined, both spellings resolve to one canonical key.
  env_->SetGlobalAccess(false);
  ASSERT_TRUE(env_->ReadFile("a.txt").ok());
  EXPECT_EQ(err(env_->WriteFile(t_ / "ws/./a.txt", "b")), "<ok>");
}

// Each refusal is checked with ForceElementWalkForTesting both off and on. The dangling link's
// error text is not pinned, only that it fails.
TEST_F(FileOpsTest, WritesNeverLeaveTheWorkspace) {
  t_.Mkdir("outside");
  t_.Symlink("../outside/new.txt", "ws/dangling");
  t_.Symlink("../outside", "ws/dirlink");
  for (bool walk : {false, true}) {
    platform::ForceElementWalkForTesting(walk);
    EXPECT_NE(err(env_->WriteFile("dangling", "x")), "<ok>");
    EXPECT_EQ(err(env_->WriteFile("dirlink/new.txt", "x")),
              "path outside work dir: " + t_ / "ws/dirlink/new.txt");
    EXPECT_EQ(err(env_->WriteFile("../outside/new.txt", "x")),
              "path outside work dir: " + t_ / "outside/new.txt");
  }
  // The switch is global, so it is reset to keep later tests unaffected.
  platform::ForceElementWalkForTesting(false);
  EXPECT_FALSE(t_.Exists("outside/new.txt"));
}

// Every case rewrites f.txt and reads it before editing. When an error is expected, the file must
// still hold its original content.
TEST_F(FileOpsTest, EditTexts) {
  struct Case {
    std::string content, oldText, newText;
    ReplaceMode mode;
    std::string want, err;
  };
  const auto one = ReplaceMode::kUnique, all = ReplaceMode::kAll;
  for (const auto& c : std::vector<Case>{
           {"a\nb\n", "b", "c", one, "a\nc\n", ""},
           // A CR LF file matches LF text and gets CR LF written.
           {"x\r\ny\r\nz\r\n", "x\ny", "p\nq", one, "p\r\nq\r\nz\r\n", ""},
           // Deleting a whole line takes its line break along.
           {"keep\ndrop\nkeep2\n", "drop", "", one, "keep\nkeep2\n", ""},
           {"keep\r\ndrop\r\nend", "drop", "", one, "keep\r\nend", ""},
           // In the middle of a line the break stays: the lines are not joined.
           {"a drop\nnext\n", "drop", "", one, "a \nnext\n", ""},
           {"drop\nxdrop\nz\n", "drop", "", all, "x\nz\n", ""},
           {"t t\n", "t", "u", all, "u u\n", ""},
           {"t t\n", "t", "u", one, "",
            "found 2 matches of old_text in f.txt, but replace_all is false; provide more "
            "context to uniquely identify one match, or set replace_all=true"},
           {"abc", "zzz", "y", one, "", "old_text not found in f.txt"},
           {"a\r\nb\r\n", "a\r\nb", "a\nb", one, "", "edit produced no change in f.txt"},
           {"abc", "", "", one, "", "old_text and new_text are identical; nothing to change"},
           {"abc", "", "x", one, "",
            "old_text must not be empty; use write to create or overwrite a file"}}) {
    t_.Write("ws/f.txt", c.content);
    ASSERT_TRUE(env_->ReadFile("f.txt").ok());
    auto r = env_->EditFile("f.txt", c.oldText, c.newText, c.mode);
    EXPECT_EQ(err(r), c.err.empty() ? "<ok>" : c.err) << c.content;
    EXPECT_EQ(t_.Read("ws/f.txt"), c.err.empty() ? c.want : c.content) << c.content;
  }

  // A trailing newline leaves an empty last line, so the diff covers 2 lines and ends with a blank
  // context line " ".
  t_.Write("ws/g.txt", "t t t\n");
  ASSERT_TRUE(env_->ReadFile("g.txt").ok());
  auto r = env_->EditFile("g.txt", "t", "u", ReplaceMode::kAll);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Replaced, 3);
  EXPECT_EQ(r->Path, "g.txt");
  EXPECT_EQ(r->Diff, "@@ -1,2 +1,2 @@\n-t t t\n+u u u\n ");
}

// Names in the folder other than the expected ones: a failed write must leave no temporary file.
std::vector<std::string> namesIn(const std::string& dir) {
  // Sorted so the comparison does not depend on directory order.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The cap is 4096 bytes and the new content is 10000 bytes, so both the write and the edit fail
// part-way.
TEST_F(FileOpsTest, AFailedWriteOrEditKeepsTheOldBytes) {
  // A file-size limit below the new content: the write fails part-way (EFBIG, the signal being
  // ignored as a limit should make writes fail, not end the program).
  const std::string old = "old content that must survive\n";
  t_.Write("ws/keep.txt", old);
  t_.Write("ws/grow.txt", old);
  ASSERT_TRUE(env_->ReadFile("keep.txt").ok());
  ASSERT_TRUE(env_->ReadFile("grow.txt").ok());
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ turns going over the cap into an EFBIG error from write instead of a signal
  // that ends the process.
  auto prevHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = env_->WriteFile("keep.txt", std::string(10000, 'w'));
  auto e = env_->EditFile("grow.txt", "old", std::string(10000, 'e'), ReplaceMode::kUnique);
  // The limit and the handler are put back right after the two calls, before any check, so the
  // rest of the run writes without the cap.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, prevHandler);

  // The write's message names the full path. For the edit only the prefix is fixed.
  EXPECT_EQ(err(w), "write " + t_ / "ws/keep.txt" + ": file too large");
  EXPECT_TRUE(err(e).starts_with("write file: ")) << err(e);
  EXPECT_EQ(t_.Read("ws/keep.txt"), old);
  EXPECT_EQ(t_.Read("ws/grow.txt"), old);
  // Only the two original names remain: no leftover temporary file beside them.
  EXPECT_EQ(namesIn(t_ / "ws"), (std::vector<std::string>{"grow.txt", "keep.txt"}));
  // The records still describe the files as they are: a retry needs no new read.
  EXPECT_EQ(err(env_->EditFile("grow.txt", "old", "new", ReplaceMode::kUnique)), "<ok>");
}

// The child needs its own mount namespace to mount tmpfs. Marking "/" private keeps that mount
// from reaching the parent's view.
TEST_F(FileOpsTest, AWriteOnAFullDiskKeepsTheOldBytes) {
  // A small tmpfs mounted in a mount namespace of a child's own: the checks run in the child and
  // come back as text through a pipe.
  t_.Mkdir("small");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    auto report = [&](const std::string& line) { out += line + "\n"; };
    const std::string mnt = t_ / "small";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
      report(std::string("SKIP ") + strerror(errno));
    } else {
      auto e = ExecutionEnv::New(mnt);
      // A 20000-byte file plus 60000 new bytes is more than the 64k tmpfs holds, so the write must
      // fail with no space left.
      const std::string old(20000, 'o');
      std::ofstream(mnt + "/a.txt") << old;
      report("read " + err(e.value()->ReadFile("a.txt").ok() ? base::Status() : base::Error("failed")));
      auto w = e.value()->WriteFile("a.txt", std::string(60000, 'n'));
      // err(w) already starts with "write", so the report line reads "write write …", which is
      // what the parent looks for.
      report("write " + err(w));
      std::ifstream in(mnt + "/a.txt");
      std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      report(now == old ? "intact" : "cut to " + std::to_string(now.size()));
      report("names " + base::Join(namesIn(mnt), ","));
    }
    // _exit skips the child's copy of the test framework's exit handling. Its status is not
    // checked, only the text it sent.
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  // The parent closed its write end, so the read loop ends at EOF once the child exits.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Without the privilege to unshare or mount, the child reports SKIP, and the test is skipped
  // instead of failing.
  if (got.starts_with("SKIP")) GTEST_SKIP() << "no private mount namespace here: " << got;
  EXPECT_NE(got.find("write write " + t_ / "small/a.txt" + ": no space left on device\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("intact\n"), std::string::npos) << got;
  EXPECT_NE(got.find("names a.txt\n"), std::string::npos) << got;
}

// A write or an edit keeps an existing file's permission bits. A new file gets 0644 minus the
// umask.
TEST_F(FileOpsTest, WritesKeepTheFilesMode) {
  t_.Write("ws/run.sh", "#!/bin/sh\n");
  t_.Write("ws/private.txt", "p");
  ASSERT_EQ(chmod((t_ / "ws/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(chmod((t_ / "ws/private.txt").c_str(), 0600), 0);
  ASSERT_TRUE(env_->ReadFile("run.sh").ok());
  ASSERT_TRUE(env_->ReadFile("private.txt").ok());
  EXPECT_EQ(err(env_->WriteFile("run.sh", "#!/bin/sh\necho hi\n")), "<ok>");
  EXPECT_EQ(err(env_->EditFile("private.txt", "p", "q", ReplaceMode::kUnique)), "<ok>");
  EXPECT_EQ(err(env_->WriteFile("fresh.txt", "f")), "<ok>");
  auto modeOf = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(stat((t_ / rel).c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(modeOf("ws/run.sh"), 0755u);
  EXPECT_EQ(modeOf("ws/private.txt"), 0600u);
  // umask can only be read by setting it, so it is set to 0 and then put straight back.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(modeOf("ws/fresh.txt"), 0644u & ~mask);
  EXPECT_EQ(t_.Read("ws/private.txt"), "q");

  // Under global access a link is the user's: written through, left a link.
  t_.Write("real.txt", "r");
  t_.Symlink("real.txt", "via-link.txt");
  env_->SetGlobalAccess(true);
  ASSERT_TRUE(env_->ReadFile(t_ / "via-link.txt").ok());
  EXPECT_EQ(err(env_->WriteFile(t_ / "via-link.txt", "through")), "<ok>");
  EXPECT_TRUE(std::filesystem::is_symlink(t_ / "via-link.txt"));
  EXPECT_EQ(t_.Read("real.txt"), "through");
}

// A NUL byte is refused in every operation, in both access modes. The message shows it as \x00.
TEST_F(FileOpsTest, APathWithANulByteIsRefused) {
  t_.Write("ws/a.txt", "a");
  const std::string bad("a.txt\0zzz", 9);
  const std::string want = "path contains a NUL byte: \"a.txt\\x00zzz\"";
  for (bool global : {false, true}) {
    env_->SetGlobalAccess(global);
    EXPECT_EQ(err(env_->ReadFile(bad)), want) << global;
    EXPECT_EQ(err(env_->WriteFile(std::string("new\0dir/b.txt", 13), "b")),
              "path contains a NUL byte: \"new\\x00dir/b.txt\"")
        << global;
    EXPECT_EQ(err(env_->EditFile(bad, "a", "b", ReplaceMode::kUnique)), want) << global;
    EXPECT_EQ(err(env_->ResolvePath(bad)), want) << global;
  }
  // Only a.txt remains, so the refused write created neither the "new" folder nor anything else.
  EXPECT_EQ(namesIn(t_ / "ws"), std::vector<std::string>{"a.txt"});
}

TEST(MiniDiff, OneHunkWithTwoLinesOfContext) {
  std::string before, after;
  for (int i = 1; i <= 10; ++i) {
    before += "L" + std::to_string(i) + "\n";
    after += (i == 5 ? std::string("X") : "L" + std::to_string(i)) + "\n";
  }
  EXPECT_EQ(BuildMiniDiff(before, after), "@@ -3,5 +3,5 @@\n L3\n L4\n-L5\n+X\n L6\n L7");

  struct Case {
    std::string a, b, diff;
  };
  // A trailing newline adds an empty last line to the counts. Without one, "a" to "b" is a 1-line
  // hunk. When changes are far apart, the span from the first to the last change is shown as
  // removed and then added, not matched line by line.
  for (const auto& c : std::vector<Case>{
           {"a\nb\n", "a\nx\nb\n", "@@ -1,3 +1,4 @@\n a\n+x\n b\n "},
           {"a\nb\nc\n", "a\nc\n", "@@ -1,4 +1,3 @@\n a\n-b\n c\n "},
           {"a", "b", "@@ -1,1 +1,1 @@\n-a\n+b"},
           // Two changes far apart: every line between is in the one hunk.
           {"1\n2\n3\n4\n5\n6\n7\n", "x\n2\n3\n4\n5\n6\ny\n",
            "@@ -1,8 +1,8 @@\n-1\n-2\n-3\n-4\n-5\n-6\n-7\n+x\n+2\n+3\n+4\n+5\n+6\n+y\n "}}) {
    EXPECT_EQ(BuildMiniDiff(c.a, c.b), c.diff) << c.a;
  }
}

}  // namespace
}  // namespace env
