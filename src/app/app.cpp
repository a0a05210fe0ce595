/*
 * Builds and tears down the back end behind the App. Startup runs in a fixed order: settings, the
 * data-directory lock, removal of stale temporary files, the session store, the harness, then
 * recovery of a cut-off turn. Each fatal failure goes through failInit and stops start-up, leaving
 * the later members empty. Shutdown moves the members out under mu_ and does the slow work outside
 * it, closing the store before releasing the lock. Harness events reach the publisher through
 * EventRelay, not through the App itself.
 */
#include "app/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <shared_mutex>

#include "app/images.h"
#include "app/workspace_watch.h"
#include "base/json.h"
#include "base/log.h"
#include "config/stale_temp.h"
#include "platform/computer_use_support.h"
#include "platform/os_error.h"
#include "shell/host.h"

namespace app {

// A function-local static, so every call returns the same object; lockDataDir and Startup match it
// with base::Is.
const base::Error& ErrAlreadyRunning() {
  static const base::Error err = base::Error::Sentinel("Tovi 已在运行（同一数据目录）");
  return err;
}

base::Result<std::unique_ptr<dataDirLock>> lockDataDir(const std::string& dataDir) {
  std::error_code ec;
  // Only a missing directory is created, its parents with default permissions. An error creating
  // the parent is not returned; if no parent results, mkdir fails and that errno is reported.
  // EEXIST passes, for another process creating it in between.
  if (!std::filesystem::is_directory(dataDir, ec)) {
    std::filesystem::path parent = std::filesystem::path(dataDir).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Wrap("create data dir", platform::OSError("mkdir", dataDir, errno));
    }
  }
  std::string path = (std::filesystem::path(dataDir) / kInstanceLockFile).string();
  auto lock = platform::LockFirstByte(path);
  if (!lock.ok()) {
    // A lock held elsewhere becomes ErrAlreadyRunning, so Startup can tell a second instance from
    // any other failure.
    if (base::Is(lock.error(), platform::ErrLockHeld())) return ErrAlreadyRunning();
    return base::Wrap("open instance lock", lock.error());
  }
  return std::make_unique<dataDirLock>(std::move(lock).value());
}

// sessionId, phase and messages are always written; pendingApproval only when a call waits,
// recoveryNotice only when non-empty.
std::string ToJSONText(const ActiveSessionSnapshot& s) {
  base::OJson j = base::OJson::object();
  j["sessionId"] = s.SessionID;
  j["phase"] = s.Phase;
  base::OJson msgs = base::OJson::array();
  for (const auto& m : s.Messages) msgs.push_back(m);
  j["messages"] = std::move(msgs);
  if (s.PendingApproval) j["pendingApproval"] = types::EventPayload{*s.PendingApproval};
  if (!s.RecoveryNotice.empty()) j["recoveryNotice"] = s.RecoveryNotice;
  return base::Dump(j);
}

struct App::EventRelay {
  Publisher publish;
  harness::EventHandler onAgentEvent;
  // Held shared while an event is handed on, exclusively to close: once closed returns, no event
  // is being handed on and none will be.
  std::shared_mutex mu;
  bool closed = false;  // GUARDED_BY(mu)

  void Handle(const types::AgentEvent& ev) {
    // Shared, so events from several threads pass at once, while Close's exclusive lock waits for
    // every Handle in progress to return. The hook runs before publishing, both under the lock.
    std::shared_lock lk(mu);
    if (closed) return;
    if (onAgentEvent) onAgentEvent(ev);
    publish("agent:" + ev.Type, types::ToJSONText(ev));
  }
  void Close() {
    std::unique_lock lk(mu);
    closed = true;
  }
};

App::App(Publisher publish, Options opts)
    : publish_(std::move(publish)),
      opts_(std::move(opts)),
      relay_(std::make_shared<EventRelay>()) {
  relay_->publish = publish_;
  relay_->onAgentEvent = opts_.onAgentEvent;
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

App::~App() {
  Shutdown();
  // Closed after Shutdown, so events raised while the running turn is aborted are still published;
  // whatever a lingering worker sends later is dropped.
  relay_->Close();
}

void App::failInit(const base::Error& err) {
  base::LogError(err.Message());
  {
    std::lock_guard lk(mu_);
    initErr_ = err.Message();
  }
  publish_("app:init_error", base::Dump(base::Json(err.Message())));
}

void App::Startup(std::shared_ptr<shell::Host> host) {
  {
    std::lock_guard lk(mu_);
    // A second call returns here even when the first failed, so start-up is never retried.
    if (started_) return;
    started_ = true;
    host_ = host;
    // The shell's folder chooser, unless one was given; `tovi serve` answers with kNoDialog.
    if (host && !folderDialog_) {
      // Holds the host weakly, so the chooser does not keep the shell alive after Shutdown drops
      // host_; once the host is gone it answers kCancelled.
      folderDialog_ = [weak = std::weak_ptr<shell::Host>(host)](
                          const std::string& title) -> base::Result<std::string> {
        auto h = weak.lock();
        if (!h) return base::Error(kCancelled);
        return h->ShowDialog(shell::DialogRequest{shell::DialogKind::Folder, title, "", {}});
      };
    }
  }
  startWatchers();

  auto loaded = config::Load();
  // A load error is only logged; start-up goes on with the Cfg that Load returned.
  if (loaded.Err) base::LogError("load config: " + loaded.Err->Message());
  {
    std::lock_guard lk(mu_);
    cfg_ = loaded.Cfg;
  }
  if (!loaded.Cfg.SecretError.empty()) {
    base::LogError("stored api key could not be decrypted: " + loaded.Cfg.SecretError);
  }

  auto lock = lockDataDir(loaded.Cfg.DataDir);
  if (!lock.ok()) {
    bool running = base::Is(lock.error(), ErrAlreadyRunning());
    if (running) {
      std::lock_guard lk(mu_);
      alreadyRunning_ = true;
    }
    failInit(lock.error());
    // Only a second instance makes the shell quit, with code 1; other lock failures leave it
    // running to show the error.
    if (running && host) host->Quit(1);
    return;
  }
  {
    std::lock_guard lk(mu_);
    instanceLock_ = std::move(lock).value();
  }
  // A save cut off by a crash leaves its temporary file behind, one more at every such crash.
  // Only now is it safe to clear them: with the directory locked, no other process is saving.
  config::RemoveStaleTempFiles(loaded.Cfg.DataDir);

  // Opened only once the lock is held, so one process at a time uses the store.
  auto opened = session::Store::Open(loaded.Cfg.DataDir);
  if (!opened.ok()) {
    failInit(base::Wrap("open session store", opened.error()));
    return;
  }
  std::shared_ptr<session::Store> store = std::move(opened).value();
  {
    std::lock_guard lk(mu_);
    store_ = store;
  }

  auto created = harness::Harness::New(
      store, opts_.workDir, [relay = relay_](const types::AgentEvent& ev) { relay->Handle(ev); },
      loaded.Cfg,
      opts_.overrides);
  if (!created.ok()) {
    failInit(base::Wrap("create harness", created.error()));
    return;
  }
  std::shared_ptr<harness::Harness> h = std::move(created).value();
  {
    std::lock_guard lk(mu_);
    harness_ = h;
  }

  // Switched on in the settings but not possible here: the tools stay away and the log says why.
  if (loaded.Cfg.System.ComputerUse && !h->ComputerUse()) {
    auto why = platform::ComputerUseUnavailable();
    base::LogError("computer use is switched on but not available: " +
                   (why ? why->Message() : std::string("unknown reason")));
  }

  // A failed recovery is only logged; harness_ stays set.
  if (auto err = h->RecoverInterrupted()) {
    base::LogError("recover interrupted turn: " + err->Message());
  }
}

void App::Shutdown() {
  std::shared_ptr<harness::Harness> h;
  std::shared_ptr<session::Store> store;
  std::unique_ptr<dataDirLock> lock;
  std::shared_ptr<fileWatcher> watch;
  std::shared_ptr<dirWatcher> dirWatch;
  {
    std::lock_guard lk(mu_);
    // Set before anything is released, so any later call, the destructor's included, returns at
    // once. The slow steps below run without mu_.
    if (shutDown_) return;
    shutDown_ = true;
    watch = watch_;
    dirWatch = dirWatch_;
    h = std::move(harness_);
    store = std::move(store_);
    lock = std::move(instanceLock_);
    host_.reset();
  }
  if (watch) watch->Stop();
  if (dirWatch) dirWatch->Stop();
  if (h) {
    auto [wait, release] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    if (auto err = h->AbortAndWait(wait)) {
      base::LogError("wait for running turn: " + err->Message());
    }
    release();
  }
  // Cancelled only after the turn has been waited for, ending the application context for anything
  // else still derived from it, such as a running desk tool.
  cancel_();
  {
    // A desk tool sees the cancellation, kills its process group and removes its folder.
    std::unique_lock lk(deskMu_);
    deskDone_.wait_for(lk, std::chrono::seconds(10), [this] { return !deskRunning_; });
  }
  // The store closes before the lock is released, so no other process can open it while it is
  // still closing.
  if (store) {
    if (auto err = store->Close()) base::LogError("close session store: " + err->Message());
  }
  if (lock) {
    if (auto err = lock->Close()) base::LogError("release instance lock: " + err->Message());
  }
}

std::string App::GetInitError() {
  std::lock_guard lk(mu_);
  return initErr_;
}

bool App::AlreadyRunning() {
  std::lock_guard lk(mu_);
  return alreadyRunning_;
}

std::shared_ptr<harness::Harness> App::GetHarness() {
  std::lock_guard lk(mu_);
  return harness_;
}

base::Status App::SendPrompt(std::string text, std::vector<types::ImageAttachment> images) {
  auto h = GetHarness();
  if (!h) return base::Error(kHarnessNotInitialized);
  if (auto err = validatePromptImages(images)) return err;
  if (auto err = h->CheckVision(images)) return err;
  return h->StartPrompt(ctx_, std::move(text), std::move(images),
                        [](const base::Error& err) { base::LogError(err.Message()); });
}

base::Result<ActiveSessionSnapshot> App::GetActiveSession() {
  auto h = GetHarness();
  if (!h) return base::Error(kHarnessNotInitialized);
  auto state = h->ActiveSession();
  if (state.Err) return *state.Err;
  return ActiveSessionSnapshot{state.SessionID, state.Phase, std::move(state.Messages),
                               std::move(state.PendingApproval), state.RecoveryNotice};
}

}  // namespace app
