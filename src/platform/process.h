// Child processes: standard input from /dev/null, standard output and error on pipes, no other
// descriptor inherited, each in a session of its own. Programs are found through absolute PATH
// entries only.
//
// Every child runs under a reaper of its own: this program started again in a small mode of its
// own (it never reaches main) that becomes the child subreaper of everything the command starts.
// A process that leaves its group or session (setsid, a daemon's double fork) is still a
// descendant of the reaper, so killing the tree reaches it; background processes outlive the
// command itself, under the reaper, until the tree is killed or the Child is destroyed. If this
// program dies, the reaper notices and kills the tree too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/confined_dir.h"

namespace platform {

// The absolute path of the executable `name`, searched in the absolute entries of PATH only: a
// relative entry such as "." would run a program planted in the current (workspace) folder. A
// name holding a slash must be an absolute path to an executable file.
base::Result<std::string> LookPath(std::string_view name);

struct ExitStatus {
  int code = 0;    // the exit code, when the process exited
  int signal = 0;  // the signal that ended it, else 0
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string Report() const;
};

struct SpawnOptions {
  std::string program;            // absolute path (see LookPath)
  std::vector<std::string> args;  // the arguments after the program name
  std::string dir;                // working folder; empty keeps the current one
};

class Child {
 public:
  using Sink = std::function<void(std::string_view)>;

  // "fork/exec <program>: <reason>" when the program cannot be started.
  static base::Result<std::unique_ptr<Child>> Start(const SpawnOptions& opts);
  // Kills the whole tree (background processes included) unless that was done already; the
  // reaper is reaped in the background.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The reaper's id (the command runs as its child).
  int Pid() const { return pid_; }

  // Copies output into the sinks (on this thread) until the command has exited, then returns its
  // status; or returns ctx's error when ctx ends first, leaving the command as it is. Output still
  // in the pipes after the exit is read for a short grace period only: a background process that
  // inherited the pipes does not hold the call up.
  base::Result<ExitStatus> Wait(const base::Context& ctx, const Sink& out, const Sink& err);

  // After Wait returned a status: whether processes the command started were still running when
  // it exited (they live on until KillTree or the destructor).
  bool LeftBackground() const { return background_; }

  // SIGKILL to the command and every descendant, wherever its group or session; waits up to
  // `wait` for the reaper to confirm that none is left. True when confirmed.
  bool KillTree(std::chrono::milliseconds wait);

 private:
  Child() = default;
  struct ExitWatch;
  // Reads the reaper's report when one is there; true once the command's status is known.
  bool readReport();

  int pid_ = -1;
  bool done_ = false;        // the command's status is known
  bool background_ = false;  // descendants outlived the command
  bool reaperGone_ = false;  // the reaper was reaped
  ExitStatus status_;
  UniqueFd out_, err_;
  UniqueFd report_;   // the reaper's report on the command's end
  UniqueFd control_;  // closing it (or writing to it) makes the reaper kill the tree
  std::shared_ptr<ExitWatch> exit_;  // readable once the reaper has exited
};

}  // namespace platform
