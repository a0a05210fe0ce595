// Running one command line through the shell, with bounded output capture, a time limit, and the
// whole process tree killed on time-out or cancellation.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/text.h"
#include "base/timeutil.h"
#include "env/execution_env.h"
#include "env/head_tail_buffer.h"
#include "env/internal.h"
#include "platform/process.h"

namespace env {

namespace {
constexpr auto kKillGrace = std::chrono::seconds(5);

// Told to the model with the output, so that it knows its server is up and for how long.
constexpr std::string_view kBackgroundNote =
    "[background processes started by this command are still running; they will be stopped when "
    "this turn ends]";
}  // namespace

const base::Error& ErrBashStartFailed() {
  static const base::Error e = base::Error::Sentinel("bash start failed");
  return e;
}

const base::Error& ErrBashTimedOut() {
  static const base::Error e = base::Error::Sentinel("bash timed out");
  return e;
}

const std::string& PwshPath() {
  static const std::string path = [] {
    auto p = platform::LookPath("pwsh");
    return p ? *p : std::string();
  }();
  return path;
}

std::string WindowsShellLabel() { return PwshPath().empty() ? "bash" : "PowerShell 7 (pwsh)"; }

Output ExecutionEnv::Bash(const base::Context& ctx, std::string_view command,
                          std::chrono::nanoseconds timeout) const {
  if (timeout <= std::chrono::nanoseconds(0)) timeout = kDefaultBashTimeout;
  auto [runCtx, cancel] = base::WithTimeout(ctx, timeout);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  std::string os, dir;
  {
    std::shared_lock lk(cfgMu_);
    os = osID_;
    dir = workDir_;
  }
  // Programs are resolved before the child changes into the workspace, from absolute PATH
  // entries only: a "bash" planted in the workspace never runs.
  platform::SpawnOptions opts;
  opts.dir = dir;
  const std::string norm = base::ToLowerASCII(base::TrimSpace(os));
  if (norm != "linux" && norm != "macos" && !PwshPath().empty()) {
    opts.program = PwshPath();
    opts.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(command)};
  } else {
    auto bash = platform::LookPath("bash");
    if (!bash) {
      return Output{"",
                    base::WrapText(ErrBashStartFailed().Message() + ": " + bash.error().Message(),
                                   ErrBashStartFailed())};
    }
    opts.program = *bash;
    opts.args = {"-lc", std::string(command)};
  }

  // The shell would start and fail at once, in a way that blames the shell: say what is wrong.
  struct stat st;
  const int statErr = stat(dir.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : errno;
  if (statErr != 0) {
    const std::string why =
        statErr == ENOENT || statErr == ENOTDIR ? "is missing" : "cannot be entered";
    return Output{"", base::WrapText(ErrBashStartFailed().Message() + ": working folder " + dir +
                                         " " + why,
                                     ErrBashStartFailed())};
  }

  auto child = platform::Child::Start(opts);
  if (!child) {
    return Output{"",
                  base::WrapText(ErrBashStartFailed().Message() + ": " + child.error().Message(),
                                 ErrBashStartFailed())};
  }
  HeadTailBuffer out, err;
  auto toOut = [&out](std::string_view d) { out.Write(d); };
  auto toErr = [&err](std::string_view d) { err.Write(d); };

  auto status = (*child)->Wait(runCtx, toOut, toErr);
  if (status) {
    Output res{FormatBashOutput(out, err), std::nullopt};
    if (!status->Success()) {
      std::string why = base::TrimSpace(err.String());
      if (why.empty()) why = status->Report();
      res.Err = base::Error("bash: " + why);
    }
    if ((*child)->LeftBackground()) {
      if (!res.Text.empty() && res.Text.back() != '\n') res.Text.push_back('\n');
      res.Text.append(kBackgroundNote);
      std::lock_guard lk(jobsMu_);
      jobs_.push_back(std::move(*child));
    }
    return res;
  }

  // The context ended first: kill the whole tree and give it a moment to go.
  const bool confirmed =
      (*child)->KillTree(std::chrono::duration_cast<std::chrono::milliseconds>(kKillGrace));
  auto [graceCtx, graceCancel] = base::WithTimeout(base::Context::Background(), kKillGrace);
  (void)(*child)->Wait(graceCtx, toOut, toErr);
  graceCancel();
  const std::string pending = confirmed ? "" : " (process cleanup may still be pending)";

  Output res{FormatBashOutput(out, err), std::nullopt};
  if (base::Is(status.error(), base::DeadlineExceeded())) {
    res.Err = base::WrapText(
        ErrBashTimedOut().Message() + " after " + base::FormatDuration(timeout) + pending,
        ErrBashTimedOut());
  } else {
    // Cancellation by the caller stays recognisable as such through the shell's error.
    res.Err = base::WrapText("bash canceled" + pending, base::Canceled());
  }
  return res;
}

void ExecutionEnv::EndBackgroundJobs() const {
  std::vector<std::unique_ptr<platform::Child>> jobs;
  {
    std::lock_guard lk(jobsMu_);
    jobs.swap(jobs_);
  }
  // All are told at once, then each is waited for: the grace is shared, not summed.
  for (auto& j : jobs) j->KillTree(std::chrono::milliseconds(0));
  const auto end = std::chrono::steady_clock::now() + kKillGrace;
  for (auto& j : jobs) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    j->KillTree(std::max(left, std::chrono::milliseconds(0)));
  }
}

ExecutionEnv::~ExecutionEnv() { EndBackgroundJobs(); }

}  // namespace env
