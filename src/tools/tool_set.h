// The tool set offered to the model: the built-in tools every registry has, then the tools the
// harness builds from the settings.
#pragma once

#include <memory>
#include <vector>

#include "env/execution_env.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tools {

// The built-ins, in this order: read, write, edit, bash, glob, grep (bound to env), web_fetch,
// web_search (on the process's shared web client).
//
// further: the tools the caller built, appended in its order. The harness passes, in this order:
//   - the memory tools remember, recall, forget, when a memory store is open;
//   - the skill tools install_skill, delete_skill, when a skills store is open;
//   - the computer-use tools find_roots, observe_ui, search_ui, expand_ui, inspect_ui, act_ui,
//     wait_for (one computer-use session), when computer use is on and available.
// A further tool named like a built-in replaces its implementation and keeps its place.
std::shared_ptr<Registry> NewRegistry(const std::shared_ptr<env::ExecutionEnv>& env,
                                      const std::vector<std::shared_ptr<Tool>>& further = {});

}  // namespace tools
