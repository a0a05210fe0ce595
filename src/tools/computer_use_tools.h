// The computer-use tools: find_roots, observe_ui, search_ui, expand_ui, inspect_ui, act_ui and
// wait_for, thin adapters over one shared computer-use session.
#pragma once

#include <memory>
#include <vector>

#include "computeruse/session.h"
#include "tools/tool.h"

namespace tools {

// The seven tools in the order the harness offers them, all bound to `session`.
std::vector<std::shared_ptr<Tool>> ComputerUseTools(
    const std::shared_ptr<computeruse::Session>& session);

}  // namespace tools
