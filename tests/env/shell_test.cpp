/*
 * Tests the shell side of the execution environment. HeadTailBuffer keeps the start and end of a
 * stream and counts the bytes it drops from the middle. FormatBashOutput joins the stdout and
 * stderr buffers into one text with labels and notes. ExecutionEnv::Bash runs a login bash in the
 * "ws" workspace and reports exit status, signals, timeouts, cancellation and background jobs. The
 * /proc helpers confirm that killed processes have ended, and each BashTest gets a fresh temp tree
 * whose root stands in for HOME until TearDown restores it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "env/execution_env.h"
#include "env/head_tail_buffer.h"
#include "fixtures/temp_tree.h"

namespace env {
namespace {

using namespace std::chrono_literals;

// Reports whether the process no longer runs. It returns true when /proc/<pid>/stat can't be read,
// or when the state letter is 'Z' (zombie). The state sits two characters after the last ')', and
// rfind is used because the command name in parentheses may itself contain ')'.
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls up to 100 times at 20 ms intervals, about 2 s in all, because a signalled process may need
// a moment to exit. After the loop it returns one final check.
bool goneSoon(pid_t pid) {
  for (int i = 0; i < 100 && !gone(pid); ++i) std::this_thread::sleep_for(20ms);
  return gone(pid);
}

// The expected head of 13107 bytes and tail of 52429 bytes add up to 65536, the size that the
// second part shows is still kept whole.
TEST(HeadTailBuffer, KeepsHeadAndTailOfALargeStream) {
  HeadTailBuffer b;
  std::string data;
  // Decimal counters, one per line, until at least 1,000,000 bytes exist. The resize then cuts to
  // exactly 1,000,000, so the last number may end mid-digit.
  for (int i = 0; data.size() < 1000000; ++i) data += std::to_string(i) + "\n";
  data.resize(1000000);
  // Written in uneven pieces, as a pipe delivers them.
  for (size_t i = 0, step = 1; i < data.size(); i += step, step = step * 3 % 70001 + 1) {
    // The step sequence runs 1, 4, 13, 40, ... and wraps modulo 70001, giving pieces from 1 to
    // 70001 bytes. Some writes therefore straddle the head/tail boundary, and some exceed the
    // whole capacity.
    b.Write(std::string_view(data).substr(i, step));
  }
  ASSERT_TRUE(b.Truncated());
  EXPECT_EQ(b.Total(), 1000000u);
  std::string head = data.substr(0, 13107);
  std::string s = b.String();
  EXPECT_EQ(s.substr(0, head.size()), head);
  std::string rest = s.substr(head.size());
  // 1000000 - 13107 - 52429 = 934464 dropped bytes; the large Bash case below expects the same
  // count.
  const std::string dropped = std::to_string(1000000 - 13107 - 52429);
  // The marker must start on a fresh line. A newline is inserted only when the head does not
  // already end in one, and an extra "\n" before the marker still leaves a blank line.
  const std::string sep = (head.back() == '\n' ? "" : "\n");
  EXPECT_EQ(rest, sep + "\n...[" + dropped + " bytes truncated]...\n\n" +
                      data.substr(data.size() - 52429));

  // Exactly 65536 bytes is the boundary case: it fits without truncation and without a marker.
  HeadTailBuffer exact;
  exact.Write(std::string(65536, 'a'));
  EXPECT_FALSE(exact.Truncated());
  EXPECT_EQ(exact.String(), std::string(65536, 'a'));
}

TEST(FormatBashOutput, StreamsAndNotes) {
  HeadTailBuffer out, err;
  // With both streams empty the result is empty. Stderr is trimmed of surrounding whitespace and
  // labelled "[stderr]".
  EXPECT_EQ(FormatBashOutput(out, err), "");
  err.Write("  warn\n\n");
  EXPECT_EQ(FormatBashOutput(out, err), "[stderr]\nwarn");
  // Stdout without a trailing newline gets one before the stderr label.
  out.Write("partial");
  EXPECT_EQ(FormatBashOutput(out, err), "partial\n[stderr]\nwarn");
  HeadTailBuffer big;
  big.Write(std::string(70000, 'b'));
  // With 70000 bytes, 70000 - 65536 = 4464 are dropped. The substr skips the 13107-byte head and
  // the newline added after it. A truncated stream also ends with a note on the per-stream limit.
  EXPECT_EQ(FormatBashOutput(big, HeadTailBuffer()).substr(13107 + 1),
            "\n...[4464 bytes truncated]...\n\n" + std::string(52429, 'b') +
                "\n[output middle-truncated to ~65536 bytes per stream (head+tail)]");
}

class BashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Mkdir("ws");
    env_ = *ExecutionEnv::New(t_ / "ws");
    env_->SetOS("linux");
    // A login shell reads the user's profile, which may take seconds on a developer machine.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    // TearDown puts the saved HOME back, so later tests see the original value.
    setenv("HOME", t_.Path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", savedHome_.c_str(), 1); }
  fixtures::TempTree t_;
  std::string savedHome_;
  std::shared_ptr<ExecutionEnv> env_;
};

// Each case gives the expected Text (stdout, then "[stderr]\n" and the trimmed stderr) and the
// expected error message. A nonzero exit reads "bash: exit status N". Where stderr is present, the
// last case shows the error carrying that text instead. Death by SIGKILL reads "bash: signal:
// killed".
TEST_F(BashTest, OutputsAndFailures) {
  struct Case {
    std::string command, text, err;
  };
  for (const auto& c :
       std::vector<Case>{{"pwd; echo hi", t_ / "ws" + "\nhi\n", ""},
                         {"echo warning >&2", "[stderr]\nwarning", ""},
                         {"exit 3", "", "bash: exit status 3"},
                         {"echo out; echo boom >&2; exit 1", "out\n[stderr]\nboom", "bash: boom"},
                         {"kill -9 $$", "", "bash: signal: killed"},
                         // Runs as a login shell.
                         {"shopt -q login_shell && echo login", "login\n", ""},
                         {"", "", ""},
                         // Bytes that are no UTF-8 pass through untouched.
                         {"printf '\\xff\\xfe'", "\xff\xfe", ""}}) {
    // "pwd" printing the workspace path shows the command runs inside "ws".
    auto r = env_->Bash(base::Context::Background(), c.command);
    EXPECT_EQ(r.Text, c.text) << c.command;
    EXPECT_EQ(r.Err ? r.Err->Message() : "", c.err) << c.command;
  }
  // One million 'x' bytes through a pipe, with exit status 0: the output is truncated and no error
  // is set.
  auto big = env_->Bash(base::Context::Background(), "head -c 1000000 /dev/zero | tr '\\0' x");
  EXPECT_FALSE(big.Err.has_value());
  EXPECT_NE(big.Text.find("\n...[934464 bytes truncated]...\n\n"), std::string::npos);
  EXPECT_TRUE(
      big.Text.ends_with("x\n[output middle-truncated to ~65536 bytes per stream (head+tail)]"));
}

TEST_F(BashTest, TimeoutKillsTheWholeGroupAndReturnsPromptly) {
  auto start = std::chrono::steady_clock::now();
  // A background sleep keeps the pipes open. Returning within 4 s shows Bash does not wait for
  // pipe end-of-file once the timeout kills the process group, and output written before the
  // timeout ("started\n") is kept.
  auto r = env_->Bash(base::Context::Background(),
                      "sleep 60 & echo $! > bg.pid; echo started; sleep 60", 1s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "bash timed out after 1s");
  // base::Is lets callers tell a timeout apart from other failures without comparing messages.
  EXPECT_TRUE(base::Is(*r.Err, ErrBashTimedOut()));
  EXPECT_EQ(r.Text, "started\n");
  EXPECT_LT(took, 4s);
  // The background child, holding the same pipes, went with the group.
  EXPECT_TRUE(goneSoon(std::stoi(t_.Read("ws/bg.pid"))));
}

TEST_F(BashTest, CancellationKillsTheWholeGroup) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The aborter waits up to 250 × 20 ms = 5 s for bg.pid to appear, then 50 ms more so the shell
  // reaches its foreground sleep before cancel() runs.
  std::thread aborter([&, c = cancel] {
    for (int i = 0; i < 250 && !t_.Exists("ws/bg.pid"); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = env_->Bash(ctx, "(sleep 60; echo never) & echo $! > bg.pid; sleep 60");
  auto took = std::chrono::steady_clock::now() - start;
  aborter.join();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "bash canceled");
  EXPECT_TRUE(base::Is(*r.Err, base::Canceled()));
  // The 8 s limit leaves room for the up to 5 s wait in the aborter thread.
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(goneSoon(std::stoi(t_.Read("ws/bg.pid"))));
}

TEST_F(BashTest, PlantedShellInTheWorkspaceNeverRuns) {
  t_.Write("ws/bash", "#!/bin/sh\necho planted > planted.txt\n");
  chmod((t_ / "ws/bash").c_str(), 0755);
  // PATH is changed only around the one Bash call and restored at once, so no later test inherits
  // "." at its front.
  const std::string saved = std::getenv("PATH");
  setenv("PATH", (".:" + saved).c_str(), 1);
  auto r = env_->Bash(base::Context::Background(), "echo real");
  setenv("PATH", saved.c_str(), 1);
  // An executable named "bash" in the workspace, found first through ".", must not be the shell
  // that runs.
  EXPECT_EQ(r.Text, "real\n");
  EXPECT_FALSE(t_.Exists("ws/planted.txt"));
}

TEST_F(BashTest, BackgroundJobsLiveUntilTheyAreEnded) {
  auto start = std::chrono::steady_clock::now();
  auto r = env_->Bash(base::Context::Background(),
                      "sleep 300 & echo $! > bg.pid; (setsid sleep 300 & echo $! > bg2.pid); "
                      "echo ok");
  // Bash returns within 5 s although two 300 s jobs are still running, and it appends a note about
  // them to the text.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.Text,
            "ok\n[background processes started by this command are still running; they will be "
            "stopped when this turn ends]");
  EXPECT_FALSE(r.Err.has_value());
  const pid_t bg = std::stoi(t_.Read("ws/bg.pid")), bg2 = std::stoi(t_.Read("ws/bg2.pid"));
  // A started server is useful for the rest of the turn ...
  std::this_thread::sleep_for(100ms);
  // Both jobs are checked directly here, including the one that setsid moved into its own session.
  EXPECT_FALSE(gone(bg));
  EXPECT_FALSE(gone(bg2));
  // ... and ends with it.
  auto endStart = std::chrono::steady_clock::now();
  env_->EndBackgroundJobs();
  // EndBackgroundJobs must finish within 5 s, and both jobs must be gone right after it returns,
  // with no polling.
  EXPECT_LT(std::chrono::steady_clock::now() - endStart, 5s);
  EXPECT_TRUE(gone(bg));
  EXPECT_TRUE(gone(bg2));

  // A command whose helpers all finished leaves nothing behind and says nothing about it.
  auto done = env_->Bash(base::Context::Background(), "sleep 0.1 & wait; echo fine");
  // A job that finished before the command returned leaves no trailing note.
  EXPECT_EQ(done.Text, "fine\n");

  // The environment's end ends its jobs too.
  env_->Bash(base::Context::Background(), "setsid sleep 300 & echo $! > bg3.pid");
  const pid_t bg3 = std::stoi(t_.Read("ws/bg3.pid"));
  EXPECT_FALSE(gone(bg3));
  // Releasing the environment also ends its jobs; goneSoon gives the shutdown a moment.
  env_.reset();
  EXPECT_TRUE(goneSoon(bg3));
}

TEST_F(BashTest, AbortAndTimeoutReachProcessesThatLeftTheGroup) {
  // The while loop waits until b.pid is non-empty, so both pid files exist before the 1 s timeout
  // fires. b.pid belongs to a grandchild of a setsid shell, outside the command's process group.
  const std::string script =
      "setsid sleep 300 & echo $! > a.pid; (setsid sh -c 'sleep 300 & echo $! > b.pid' &); "
      "while [ ! -s b.pid ]; do sleep 0.01; done; sleep 300";
  auto r = env_->Bash(base::Context::Background(), script, 1s);
  EXPECT_EQ(r.Err ? r.Err->Message() : "", "bash timed out after 1s");
  // These checks use gone directly, so those processes must already be killed when Bash returns.
  for (const char* f : {"ws/a.pid", "ws/b.pid"}) EXPECT_TRUE(gone(std::stoi(t_.Read(f)))) << f;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread aborter([&, c = cancel] {
    // Cancel fires as soon as d.pid exists, up to 5 s; here there is no extra delay.
    for (int i = 0; i < 250 && !t_.Exists("ws/d.pid"); ++i) std::this_thread::sleep_for(20ms);
    c();
  });
  auto a = env_->Bash(ctx, "setsid sleep 300 & echo $! > c.pid; "
                           "(setsid sh -c 'sleep 300 & echo $! > d.pid' &); sleep 300");
  aborter.join();
  EXPECT_EQ(a.Err ? a.Err->Message() : "", "bash canceled");
  for (const char* f : {"ws/c.pid", "ws/d.pid"}) EXPECT_TRUE(gone(std::stoi(t_.Read(f)))) << f;
}

TEST_F(BashTest, AMissingWorkingFolderIsNamed) {
  std::filesystem::remove_all(t_ / "ws");
  auto r = env_->Bash(base::Context::Background(), "echo hi");
  ASSERT_TRUE(r.Err.has_value());
  // The workspace is removed after the environment was created, so the failure appears at start
  // and names the folder.
  EXPECT_EQ(r.Err->Message(), "bash start failed: working folder " + t_ / "ws" + " is missing");
  EXPECT_TRUE(base::Is(*r.Err, ErrBashStartFailed()));
}

}  // namespace
}  // namespace env
