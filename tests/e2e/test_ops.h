// The table of test operations behind the end-to-end programs: the calls the page makes first,
// and a few that let a test make the bridge do something (emit, flood, sleep, fail).
#pragma once

#include <string>

#include "shell/bridge.h"

namespace e2e {

struct TestOptions {
  std::string initError;  // GetInitError's answer
};

// Binds the table. SendPrompt plays a short streamed answer (queue, user message, text deltas,
// assistant message, turn end, queue) on a thread of its own, as a turn would.
void BindTestOps(shell::Bridge& bridge, const TestOptions& opts);

// Joins the threads SendPrompt started.
void JoinTestThreads();

}  // namespace e2e
