// GTK file choosers for the window: shown on the GTK thread, answered to a caller that waits on
// another thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/dialogs.h"

namespace shell {

class GtkDialogs : public DialogShower, public std::enable_shared_from_this<GtkDialogs> {
 public:
  // post: runs a function on the GTK thread (queued, never run in place). parent: the GtkWindow*
  // the dialogs belong to; only touched on the GTK thread while the loop runs.
  GtkDialogs(std::function<void(std::function<void()>)> post, void* parent);

  base::Result<std::string> Show(const DialogRequest& req) override;
  // The loop has ended: every waiting call and every later one answers "cancelled".
  void Close();

  struct pending;

 private:
  std::function<void(std::function<void()>)> post_;
  void* parent_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // GUARDED_BY(mu_)
};

}  // namespace shell
