// The execution environment: the one object through which the workspace tools touch the disk and
// the shell. Paths the model supplies are confined to the workspace folder (or the skills
// folder) unless global access is on; an existing file may be overwritten or edited only after
// this environment has read it and nobody has changed it since.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace env {

struct EditResult {
  std::string Path;  // as the caller supplied it
  int64_t Replaced = 0;
  std::string Diff;
};

enum class ReplaceMode { kUnique, kAll };

struct GlobOptions {
  std::string Pattern;
  std::string Path;  // start folder or file; empty for the workspace
  int64_t HeadLimit = 0;
};

struct GrepOptions {
  std::string Pattern;  // RE2 syntax
  std::string Path;
  std::string Glob;  // file-name filter, may be empty
  bool CaseInsensitive = false;
  std::string OutputMode;  // "content" (default), "files_with_matches" or "count"
  int64_t HeadLimit = 0;
  int64_t Context = 0;
};

// A text and an error, both possibly present: a failed command still has its output, a cancelled
// search its partial results.
struct Output {
  std::string Text;
  base::Status Err;
};

inline constexpr std::chrono::nanoseconds kDefaultBashTimeout = std::chrono::seconds(120);

// Sentinels at the root of the shell's errors.
const base::Error& ErrBashStartFailed();  // "bash start failed"
const base::Error& ErrBashTimedOut();     // "bash timed out"

class ExecutionEnv {
 public:
  // Makes dir absolute and creates it with its missing parents. "resolve work dir: %w",
  // "create work dir: %w".
  static base::Result<std::shared_ptr<ExecutionEnv>> New(std::string_view dir);

  std::string WorkDir() const;
  // The operating system whose shell and wording apply. A "windows" setting (an imported
  // settings file) reads "linux" when no pwsh is on the search path, since bash then runs.
  std::string OS() const;
  bool GlobalAccess() const;
  std::string SkillsDir() const;

  // Changing the folder forgets every freshness record; on failure nothing changes.
  base::Status SetWorkDir(std::string_view dir);
  void SetOS(std::string_view os);
  void SetGlobalAccess(bool on);
  // Trimmed; stored canonical when it resolves, else as typed.
  void SetSkillsRoot(std::string_view dir);

  // The real path a tool path stands for: "skills/..." reaches the skills folder; anything else
  // is taken from the workspace and, without global access, must stay inside it.
  base::Result<std::string> ResolvePath(std::string_view path) const;

  // Bytes [offset, offset+limit) of a file; limit 0, negative or above 2 MiB means 2 MiB.
  base::Result<std::string> ReadFileRange(std::string_view path, int64_t offset, int64_t limit);
  base::Result<std::string> ReadFile(std::string_view path) { return ReadFileRange(path, 0, 0); }
  base::Status WriteFile(std::string_view path, std::string_view content);
  base::Result<EditResult> EditFile(std::string_view path, std::string_view oldText,
                                    std::string_view newText, ReplaceMode mode);

  // Runs command in the workspace folder through the shell; a timeout of 0 or less means 120 s.
  // On time-out or cancellation every process the command started is killed, wherever its
  // group or session. Processes a successful command leaves running (a started server) live on
  // as background jobs until EndBackgroundJobs, and the output says so.
  Output Bash(const base::Context& ctx, std::string_view command,
              std::chrono::nanoseconds timeout = kDefaultBashTimeout) const;
  // Kills every background job with all its processes: at the end of each turn, on abort and on
  // shut-down. Waits a few seconds at most for them to be gone.
  void EndBackgroundJobs() const;
  // Background jobs are ended when the environment goes too.
  ~ExecutionEnv();

  Output Glob(const base::Context& ctx, const GlobOptions& opts) const;
  Output Grep(const base::Context& ctx, const GrepOptions& opts) const;

 private:
  struct FileState {
    int64_t mtimeNs = 0;
    std::string hash;  // SHA-256 of the whole content, lower-case hex
  };
  struct FileTarget;

  ExecutionEnv() = default;
  base::Result<FileTarget> fileOp(std::string_view path) const;
  base::Status checkFresh(const FileTarget& t, std::string_view shownPath);
  base::Status recordWrite(const FileTarget& t, std::string_view content);
  // The path shown for a full path: relative to the workspace with "/", else the full path.
  std::string displayPath(std::string_view full) const;
  struct SearchRoot;
  base::Result<SearchRoot> searchRoot(std::string_view path) const;

  mutable std::shared_mutex cfgMu_;
  std::string workDir_;           // GUARDED_BY(cfgMu_)
  std::string osID_ = "windows";  // GUARDED_BY(cfgMu_)
  bool globalTools_ = false;      // GUARDED_BY(cfgMu_)
  std::string skillsDir_;         // GUARDED_BY(cfgMu_)

  mutable std::mutex mu_;
  std::map<std::string, FileState> reads_;  // GUARDED_BY(mu_), keyed by resolved full path

  mutable std::mutex jobsMu_;
  mutable std::vector<std::unique_ptr<platform::Child>> jobs_;  // GUARDED_BY(jobsMu_)
};

// The label of the PowerShell the "windows" setting runs ("PowerShell 7 (pwsh)"), or "bash" when
// there is none and bash runs instead.
std::string WindowsShellLabel();

}  // namespace env
