// `tovi exec`: the back end without a window; every front-end event as one JSON line.
#pragma once

#include <string>
#include <vector>

namespace app {

// args: everything after "exec". Returns the process exit status: 0 when the run ended without an
// "agent:error", 1 when a turn failed, 2 for bad usage or a failed start.
int RunExec(const std::vector<std::string>& args);

}  // namespace app
