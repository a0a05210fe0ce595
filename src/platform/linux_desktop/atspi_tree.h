// The accessibility side of the desktop: AT-SPI 2 through libatspi, on one thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "platform/desktop.h"

namespace platform::linux_desktop {

// How a top-level window is found among the accessible applications.
struct WindowKey {
  uint32_t pid = 0;  // 0: unknown, every application is searched by title
  std::string title;
};

// The session role name of an AT-SPI role ("ctl-<n>" for the ones without a name).
std::string RoleName(int atspiRole);

class AtspiTree {
 public:
  // libatspi keeps process-wide state and is not thread-safe: every call goes through one thread.
  AtspiTree();
  ~AtspiTree();

  // Nothing when the accessibility bus answers; otherwise what is missing.
  base::Status Unavailable(const base::Context& ctx);

  // How a walk ended.
  enum class Ending { Complete, Hung, Failed };
  // See Desktop::CaptureTree. A walk that ends early because the application stopped answering
  // (Hung) returns what it read; one whose application went away (Failed) returns an error.
  base::Result<UiNode> Capture(const WindowKey& window, int maxNodes, int maxDepth,
                               const base::Context& ctx, Ending* ending);
  base::Status Invoke(const WindowKey& window, double x, double y, const base::Context& ctx);
  base::Status SetValue(const WindowKey& window, double x, double y, const std::string& text,
                        const base::Context& ctx);

 private:
  struct Job {
    std::function<void()> run;
    // The call could not be made (in the window's program: its main loop did not take it up or
    // held it too long); ends the wait with this error.
    std::function<void(const base::Error&)> abandon;
  };
  // Runs fn on the AT-SPI thread and waits for it, or for ctx.
  template <class T>
  base::Result<T> run(std::function<base::Result<T>(const std::atomic<bool>&)> fn,
                      const base::Context& ctx);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // GUARDED_BY(mu_)
  bool stop_ = false;     // GUARDED_BY(mu_)
  std::optional<base::Error> initError_;  // set on the AT-SPI thread before the first job runs
  std::thread thread_;
};

}  // namespace platform::linux_desktop
