// Running one command line through the shell, with bounded output capture, a time limit, and the
// whole process group killed on time-out or cancellation.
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
    return res;
  }

  // The context ended first: kill the whole group and give it a moment to go.
  (*child)->KillGroup();
  auto [graceCtx, graceCancel] = base::WithTimeout(base::Context::Background(), kKillGrace);
  auto after = (*child)->Wait(graceCtx, toOut, toErr);
  graceCancel();
  // Gone for sure only when the wait confirmed a death by our signal (or any failure).
  const bool confirmed = after.ok() && !after->Success();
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

}  // namespace env
