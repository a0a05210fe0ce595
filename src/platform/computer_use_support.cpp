#include "platform/computer_use_support.h"

#include <atomic>
#include <mutex>

#include "platform/desktop.h"

namespace platform {

base::Status ComputerUseUnavailable() {
  // Answering can be slow the first time (the desktop module loads, the display opens, the
  // accessibility bus is asked) and callers hold locks meanwhile: a positive answer is kept for
  // the process's life. A negative one is asked again, as what was missing may have come since.
  static std::atomic<bool> available{false};
  if (available.load(std::memory_order_acquire)) return std::nullopt;
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (available.load(std::memory_order_relaxed)) return std::nullopt;
  base::Status missing = SystemDesktop()->Unavailable();
  if (!missing) available.store(true, std::memory_order_release);
  return missing;
}

}  // namespace platform
