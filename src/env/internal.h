// Pieces shared by the environment's source files.
#pragma once

#include <string>

#include "env/execution_env.h"
#include "platform/confined_dir.h"

namespace env {

// What a file operation acts on: a base directory handle (confined unless global access is on),
// the target's path relative to it, and its full resolved path (the freshness-record key).
struct ExecutionEnv::FileTarget {
  platform::Dir dir;
  std::string rel;   // beneath dir; the full path when dir is unconfined
  std::string full;  // resolved full path
};

// The absolute path of pwsh found on the search path, looked up once per process; empty when
// there is none.
const std::string& PwshPath();

}  // namespace env
