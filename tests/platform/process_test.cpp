#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fixtures/temp_tree.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Run {
  std::string out, err;
  base::Result<ExitStatus> status = base::Error("not run");
};

Run runBash(const std::string& script, const base::Context& ctx = base::Context::Background(),
            const std::string& dir = "") {
  Run r;
  auto c = Child::Start({*LookPath("bash"), {"-c", script}, dir});
  if (!c) {
    r.status = c.error();
    return r;
  }
  r.status = (*c)->Wait(
      ctx, [&](std::string_view d) { r.out += d; }, [&](std::string_view d) { r.err += d; });
  return r;
}

// Whether the process is gone (or a zombie waiting for its parent).
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(LookPath, UsesAbsolutePathEntriesOnly) {
  fixtures::TempTree t;
  t.Write("bin/tovi-probe", "#!/bin/sh\n");
  chmod((t / "bin/tovi-probe").c_str(), 0755);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(t / "bin");
  // "." and a relative entry both name the folder holding the planted program.
  setenv("PATH", (".:bin::" + saved).c_str(), 1);
  auto planted = LookPath("tovi-probe");
  setenv("PATH", (saved + ":" + t / "bin").c_str(), 1);
  auto found = LookPath("tovi-probe");
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(cwd);

  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error().Message(), "exec: \"tovi-probe\": executable file not found in $PATH");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, t / "bin/tovi-probe");
  EXPECT_FALSE(LookPath("./tovi-probe").ok());
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
}

TEST(Child, CapturesStreamsSeparatelyWithNullStdinAndNoLeakedDescriptors) {
  // A descriptor opened without close-on-exec must still not reach the child. A high number
  // keeps it apart from the shell's own short-lived descriptors.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  ASSERT_EQ(dup2(leaky, 100), 100);
  auto r = runBash(
      "echo out; echo err >&2; readlink /proc/$$/fd/0; test -e /proc/$$/fd/100 && echo leaked; "
      "read -r _ _ _ _ _ sid _ < /proc/$$/stat; test \"$sid\" = $$ && echo own-session");
  close(leaky);
  close(100);
  ASSERT_TRUE(r.status.ok()) << r.status.error().Message();
  EXPECT_TRUE(r.status->Success());
  EXPECT_EQ(r.out, "out\n/dev/null\nown-session\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Child, ExitReports) {
  struct Case {
    std::string script, report;
  };
  for (const auto& c : std::vector<Case>{{"exit 3", "exit status 3"},
                                         {"kill -KILL $$", "signal: killed"},
                                         {"kill -TERM $$", "signal: terminated"},
                                         {"true", "exit status 0"}}) {
    auto r = runBash(c.script);
    ASSERT_TRUE(r.status.ok()) << c.script;
    EXPECT_EQ(r.status->Report(), c.report) << c.script;
  }
}

TEST(Child, StartFailureNamesTheProgram) {
  auto c = Child::Start({"/nonexistent/prog", {}, ""});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(Child, BackgroundProcessHoldingThePipesDoesNotHoldTheWait) {
  fixtures::TempTree t;
  auto start = std::chrono::steady_clock::now();
  auto c = Child::Start({*LookPath("bash"), {"-c", "sleep 30 & echo $! > bg.pid; echo done"},
                         t.Path()});
  ASSERT_TRUE(c.ok());
  std::string out;
  auto status = (*c)->Wait(base::Context::Background(), [&](std::string_view d) { out += d; },
                           nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(out, "done\n");
  EXPECT_LT(took, 5s);
  // The background process lives on under the child until the child goes.
  EXPECT_TRUE((*c)->LeftBackground());
  pid_t bg = std::stoi(t.Read("bg.pid"));
  EXPECT_FALSE(gone(bg));
  c->reset();
  for (int i = 0; i < 250 && !gone(bg); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(bg));

  auto quiet = Child::Start({*LookPath("bash"), {"-c", "sleep 0.1 & wait; echo fine"}, t.Path()});
  ASSERT_TRUE(quiet.ok());
  ASSERT_TRUE((*quiet)->Wait(base::Context::Background(), nullptr, nullptr).ok());
  EXPECT_FALSE((*quiet)->LeftBackground());
}

TEST(Child, KillTreeReachesEveryDescendant) {
  // Processes that left the command's group or session, a daemon's double fork, a job of its own
  // group, and one in a chain of shells: all are descendants, and none is left.
  fixtures::TempTree t;
  const std::string script =
      "setsid sleep 300 & echo $! > a.pid\n"
      "(setsid sh -c 'sleep 300 & echo $! > b.pid' &)\n"
      "set -m; sleep 300 & echo $! > c.pid; set +m\n"
      "bash -c 'bash -c \"sleep 300 & echo \\$! > d.pid; sleep 300\"' &\n"
      "while [ ! -s b.pid ] || [ ! -s d.pid ]; do sleep 0.01; done; echo ready; sleep 300";
  auto c = Child::Start({*LookPath("bash"), {"-c", script}, t.Path()});
  ASSERT_TRUE(c.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto first = (*c)->Wait(ctx, nullptr, nullptr);
  cancel();
  ASSERT_FALSE(first.ok());

  std::vector<pid_t> pids;
  for (const char* f : {"a.pid", "b.pid", "c.pid", "d.pid"}) {
    ASSERT_TRUE(t.Exists(f)) << f;
    pids.push_back(std::stoi(t.Read(f)));
    EXPECT_FALSE(gone(pids.back())) << f;
  }
  EXPECT_TRUE((*c)->KillTree(5s));
  // Confirmed means gone, not merely signalled: nothing of the tree is left in /proc.
  for (pid_t p : pids) EXPECT_TRUE(gone(p)) << p;
  auto status = (*c)->Wait(base::Context::Background(), nullptr, nullptr);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Child, CancellationLeavesTheChildToKillTree) {
  fixtures::TempTree t;
  auto c =
      Child::Start({*LookPath("bash"), {"-c", "sleep 30 & echo $! > bg.pid; sleep 30"}, t.Path()});
  ASSERT_TRUE(c.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  std::string out;
  auto sink = [&](std::string_view d) { out += d; };
  auto first = (*c)->Wait(ctx, sink, sink);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(base::Is(first.error(), base::DeadlineExceeded()));
  cancel();
  pid_t bg = std::stoi(t.Read("bg.pid"));
  EXPECT_FALSE(gone(bg));  // the wait alone leaves everything running

  EXPECT_TRUE((*c)->KillTree(5s));
  auto [grace, cancelGrace] = base::WithTimeout(base::Context::Background(), 5s);
  auto second = (*c)->Wait(grace, sink, sink);
  cancelGrace();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->signal, SIGKILL);
  EXPECT_TRUE(gone(bg));
}

TEST(Child, TheTreeEndsWhenThisProgramDies) {
  // A process standing in for this program starts a command with a background job and is then
  // killed: the reaper sees its end and takes the tree with it.
  fixtures::TempTree t;
  pid_t pid = fork();
  if (pid == 0) {
    auto c = Child::Start({*LookPath("bash"), {"-c", "setsid sleep 300 & echo $! > bg.pid"},
                           t.Path()});
    if (c.ok()) (void)(*c)->Wait(base::Context::Background(), nullptr, nullptr);
    raise(SIGKILL);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(t.Exists("bg.pid"));
  pid_t bg = std::stoi(t.Read("bg.pid"));
  for (int i = 0; i < 250 && !gone(bg); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(bg));
}

}  // namespace
}  // namespace platform
