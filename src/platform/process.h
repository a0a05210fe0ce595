// Child processes: started in a session of their own so that the whole group can be killed,
// standard input from /dev/null, standard output and error on pipes, no other descriptor
// inherited. Programs are found through absolute PATH entries only.
#pragma once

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
  // A child never reaped has its group killed; it is then reaped in the background.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Pid() const { return pid_; }

  // Copies output into the sinks (on this thread) until the child has exited, then returns its
  // status; or returns ctx's error when ctx ends first, leaving the child as it is. Output still
  // in the pipes after the exit is read for a short grace period only: a background process that
  // inherited the pipes does not hold the call up.
  base::Result<ExitStatus> Wait(const base::Context& ctx, const Sink& out, const Sink& err);

  // SIGKILL to every process of the child's group.
  void KillGroup();

 private:
  Child() = default;
  struct ExitWatch;

  int pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  UniqueFd out_, err_;
  std::shared_ptr<ExitWatch> exit_;  // readable once the child has exited
};

}  // namespace platform
