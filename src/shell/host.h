// What a running shell (the window or the loopback server) offers the application, and the two
// calls it makes into the application.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "shell/dialogs.h"

namespace shell {

class Host {
 public:
  virtual ~Host() = default;
  // Ends the run from any thread (closes the window or stops the server); the run then returns
  // status as the process exit status. After the run has ended it does nothing.
  virtual void Quit(int status) = 0;
  // Opens an http, https or mailto link with the system's default handler; other schemes fail.
  virtual base::Status OpenURL(const std::string& uri) = 0;
  // Opens a local file (a file: URL) with the program registered for its type, handed over as
  // one argument (no shell). Other schemes fail.
  virtual base::Status OpenFileURL(const std::string& uri);
  // Shows a file or folder dialog and waits for the answer: the chosen path, or empty when the
  // user closed it without a choice. Never call it on the shell's loop thread. Where the shell has
  // no desktop (the loopback server) it fails with kNoDialogHere.
  virtual base::Result<std::string> ShowDialog(const DialogRequest& req) {
    return base::Error(kNoDialogHere);
  }
};

struct Hooks {
  // Runs once, before the page is served, never on the loop thread. The host may be kept: it stays
  // safe to use for as long as it is held, and does nothing once the run has ended.
  std::function<void(std::shared_ptr<Host>)> startup;
  // Runs once, after the window closed or the server stopped, while calls still running may
  // finish; bridge calls that have not started by then never run.
  std::function<void()> shutdown;
};

// http, https and mailto links go to the system's default handler as one argument (no shell).
base::Status OpenExternalURI(const std::string& uri);
// file: URLs go to the program registered for the file's type, as one argument (no shell).
base::Status OpenExternalFileURI(const std::string& uri);

// The Host a running shell hands out: it forwards Quit to the run (anything with Quit(int)) until
// the run has ended and detached it, after which it does nothing.
template <class Run>
class DetachableHost : public Host {
 public:
  explicit DetachableHost(Run* run) : run_(run) {}
  void Quit(int status) override {
    std::lock_guard lk(mu_);
    if (run_) run_->Quit(status);
  }
  base::Status OpenURL(const std::string& uri) override { return OpenExternalURI(uri); }
  base::Result<std::string> ShowDialog(const DialogRequest& req) override {
    if constexpr (requires(Run& r) { r.Dialogs(); }) {
      std::shared_ptr<DialogShower> dialogs;
      {
        std::lock_guard lk(mu_);
        if (run_) dialogs = run_->Dialogs();
      }
      // The wait happens outside the lock: a dialog left open must not hold up Quit or Detach.
      if (!dialogs) return base::Error(kDialogCancelled);
      return dialogs->Show(req);
    } else {
      return Host::ShowDialog(req);
    }
  }
  void Detach() {
    std::lock_guard lk(mu_);
    run_ = nullptr;
  }

 private:
  std::mutex mu_;
  Run* run_;  // GUARDED_BY(mu_)
};

}  // namespace shell
