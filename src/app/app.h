// The application object: builds the back end at start-up (settings, the data-directory lock, the
// session store, the harness, recovery of cut-off turns), takes it down at shut-down, and answers
// the front end's bound operations. The window, `tovi serve` and `tovi exec` all run this one
// object; they differ only in where its events go.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/workspace.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "harness/harness.h"
#include "platform/file_lock.h"
#include "session/store.h"
#include "shell/dialogs.h"
#include "types/types.h"

namespace skills {
struct Info;
}

namespace shell {
class Bridge;
class Host;
}  // namespace shell

namespace app {

class fileWatcher;
class dirWatcher;

inline constexpr const char* kVersion = TOVI_VERSION;
inline constexpr const char* kHarnessNotInitialized = "harness not initialized";
inline constexpr const char* kContextNotReady = "app context not ready";
inline constexpr const char* kInstanceLockFile = "tvk.instance.lock";

// "Tovi 已在运行（同一数据目录）": another process holds the data directory.
const base::Error& ErrAlreadyRunning();

// The held single-instance lock of a data directory; released by Close or when the process ends.
class dataDirLock {
 public:
  explicit dataDirLock(platform::ByteLock f) : f_(std::move(f)) {}
  base::Status Close() { return f_.Close(); }

 private:
  platform::ByteLock f_;
};

// Creates the data directory (0700: it holds sessions and keys) and takes its lock without
// waiting. Errors: "create data dir: …", "open instance lock: …", ErrAlreadyRunning.
base::Result<std::unique_ptr<dataDirLock>> lockDataDir(const std::string& dataDir);

// Receives each front-end event: its name and its single data item as JSON text.
using Publisher = std::function<void(std::string name, std::string dataJSON)>;

struct Options {
  // The workspace to use instead of the configured one (empty: the configured one).
  std::string workDir;
  harness::Overrides overrides;
  // Sees each agent event just before it is published, on the publishing thread.
  harness::EventHandler onAgentEvent;
};

// What GetActiveSession answers.
struct ActiveSessionSnapshot {
  std::string SessionID;
  std::string Phase;
  std::vector<types::Message> Messages;
  // The tool call waiting for the user's answer, as its "agent:tool_approval" event carried it;
  // "pendingApproval" {"toolCallId", "name", "arguments"}, left out when nothing waits.
  std::optional<types::ToolApprovalPayload> PendingApproval;
  std::string RecoveryNotice;
};
std::string ToJSONText(const ActiveSessionSnapshot& s);

// What GetConfig shows instead of a stored key: "****" for 8 bytes or fewer, else the first 4
// bytes, "..." and the last 4.
std::string maskKey(const std::string& key);
// "off" unless the trimmed, lower-cased level is "low", "medium", "high" or "max".
std::string normalizeThinkingLevel(std::string_view level);

class App {
 public:
  explicit App(Publisher publish, Options opts = {});
  ~App();  // shuts down when that has not happened yet
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds the back end; failures are recorded (GetInitError), published as "app:init_error" and
  // logged, never thrown. Called once. host: the running shell (absent for `tovi exec`); it is
  // asked to quit when another process holds the data directory.
  void Startup(std::shared_ptr<shell::Host> host);
  // Aborts the running turn (waiting up to 10 s), closes the database, releases the lock. Safe in
  // every state and more than once.
  void Shutdown();

  std::string GetInitError();
  // Whether start-up stopped because another process holds the data directory.
  bool AlreadyRunning();
  // Absent before start-up has built it, after a failed start-up and after shut-down.
  std::shared_ptr<harness::Harness> GetHarness();
  // The application context: turns started by SendPrompt derive from it, so only an abort or
  // shut-down ends them.
  const base::Context& Context() const { return ctx_; }

  base::Status SendPrompt(std::string text, std::vector<types::ImageAttachment> images);
  base::Result<ActiveSessionSnapshot> GetActiveSession();

  // Binds every bound operation of the front end to bridge; the App must outlive its calls.
  void Bind(shell::Bridge& bridge);

  // Asks the user for a folder: given the dialog's title, answers the chosen path, or a blank
  // text when the dialog was closed without a choice. Without one (`tovi serve`), OpenWorkspace
  // fails with kNoDialog and the page asks for a path instead.
  using FolderDialog = std::function<base::Result<std::string>(const std::string& title)>;
  void SetFolderDialog(FolderDialog dialog);

 private:
  // The workspace browser and its watchers (workspace_ops.cpp).
  void BindWorkspace(shell::Bridge& bridge);
  // The desk tools (desk_ops.cpp).
  void BindDeskTools(shell::Bridge& bridge);
  base::Status RunDeskTool(const std::string& id);
  bool IsDeskToolRunning();
  void startWatchers();
  void stopWatchersLocked();
  WorkspaceInfo workspaceInfoLocked();
  base::Result<std::string> openWorkspaceRoot();
  base::Result<WorkspaceInfo> openWorkspacePath(const std::string& path);
  base::Result<WorkspaceInfo> OpenWorkspace();
  base::Result<WorkspaceInfo> CloseWorkspace();
  base::Result<std::vector<WorkspaceEntry>> ListWorkspaceEntries(const std::string& rel);
  base::Result<WorkspaceFileContent> ReadWorkspaceFile(const std::string& rel);
  // The same, as the JSON text of the bound operation, read and encoded straight into it.
  base::Result<std::string> ReadWorkspaceFileJSON(const std::string& rel);
  base::Status OpenWorkspaceFile(const std::string& rel);
  base::Status WatchWorkspaceFile(const std::string& rel);
  base::Status WatchWorkspaceDir(const std::string& rel);

 public:
  // --- Settings and maintenance (settings_ops.cpp) ---
  // Each settings change holds the application mutex throughout (dialogs excepted): the harness
  // first, then the settings file, and the harness put back when the file cannot be written.
  config::Config GetConfig();  // keys masked
  base::Status SaveLLMConfig(config::LLMConfig incoming);
  base::Status SetThinkingLevel(std::string_view level);
  base::Status SetAutoApproveTools(bool on);
  base::Status SetGlobalTools(bool on);
  base::Status SetComputerUse(bool on);
  base::Status SaveAppearance(config::AppearanceConfig appearance);
  // path: where to write; blank shows the save dialog. Returns a note for the user.
  base::Result<std::string> ExportConfig(std::string_view path);
  // path: the file to read; blank shows the open dialog. Returns a note for the user (empty when
  // everything was imported).
  base::Result<std::string> ImportConfig(std::string_view path);
  base::Status ClearConfig();
  base::Status ClearSessions();
  base::Status ClearMemory();
  base::Status ClearSkills();
  base::Result<std::vector<skills::Info>> ImportSkill(bool force, std::string_view path);
  base::Result<std::vector<skills::Info>> ImportSkillFolder(bool force, std::string_view path);
  base::Status OpenSkillsFolder();
  base::Result<types::UsageSummary> GetTokenUsage();

  // The path a dialog operation works on: given when it is not blank, else the user's choice in
  // the dialog. Errors: "app context not ready" without a shell, the shell's dialog error (in
  // `tovi serve`: "此模式下无法打开文件对话框，请填写路径"), "cancelled" for no choice. Never
  // call it holding mu_: a dialog may stay open for a long time.
  base::Result<std::string> ChoosePath(const shell::DialogRequest& req, std::string_view given);

 private:
  void BindSettings(shell::Bridge& bridge);
  // Both run with mu_ held.
  base::Status replaceConfigLocked(config::Config next);
  base::Status applyAndSaveLocked(const std::function<base::Status(harness::Harness&)>& apply,
                                  const std::function<void(config::Config&)>& edit,
                                  const std::function<void(harness::Harness&)>& restore);
  std::shared_ptr<shell::Host> host();
  void publishIfShell(const char* name);

  void failInit(const base::Error& err);

  // Carries the harness's events to the publisher for as long as the App exists: a turn worker
  // may outlive the App (one that ignores its abort beyond the shut-down wait), and then its
  // events go nowhere instead of into a freed object.
  struct EventRelay;

  Publisher publish_;
  Options opts_;
  std::shared_ptr<EventRelay> relay_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  std::mutex mu_;
  std::shared_ptr<shell::Host> host_;          // GUARDED_BY(mu_)
  bool started_ = false;                       // GUARDED_BY(mu_)
  bool shutDown_ = false;                      // GUARDED_BY(mu_)
  bool alreadyRunning_ = false;                // GUARDED_BY(mu_)
  config::Config cfg_;                         // GUARDED_BY(mu_)
  std::shared_ptr<session::Store> store_;      // GUARDED_BY(mu_)
  std::shared_ptr<harness::Harness> harness_;  // GUARDED_BY(mu_)
  std::string initErr_;                        // GUARDED_BY(mu_)
  std::unique_ptr<dataDirLock> instanceLock_;  // GUARDED_BY(mu_)
  FolderDialog folderDialog_;                  // GUARDED_BY(mu_)
  // One desk tool at a time; shut-down waits for a cancelled run to clean up.
  std::mutex deskMu_;
  std::condition_variable deskDone_;
  bool deskRunning_ = false;  // GUARDED_BY(deskMu_)
  // Created at start-up; absent before it.
  std::shared_ptr<fileWatcher> watch_;   // GUARDED_BY(mu_)
  std::shared_ptr<dirWatcher> dirWatch_;  // GUARDED_BY(mu_)
};

}  // namespace app
