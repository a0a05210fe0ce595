/*
 * Reports whether environment setup is supported: always on Windows, elsewhere only after a test
 * forces it on.
 */
#include "platform/desk_support.h"

#include <atomic>

namespace platform {

namespace {
// Read only on non-Windows builds.
std::atomic<bool> forced{false};
}

Support EnvSetupSupport() {
#ifdef _WIN32
  return {true, ""};
#else
  if (forced.load()) return {true, ""};
  return {false, "仅支持 Windows"};
#endif
}

void ForceEnvSetupSupportForTesting(bool on) { forced.store(on); }

}  // namespace platform
