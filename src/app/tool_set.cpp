/*
 * Builds a shared tool registry for a workspace folder, holding the workspace tools of an
 * execution environment made for it.
 */
#include "app/tool_set.h"

#include "env/execution_env.h"
#include "tools/workspace_tools.h"

namespace app {

std::shared_ptr<tools::Registry> BuildToolRegistry(const std::string& workspace) {
  std::vector<std::shared_ptr<tools::Tool>> list;
  auto env = env::ExecutionEnv::New(workspace);
  // If the environment cannot be created, its error is dropped and the registry is built with no
  // tools.
  if (env.ok()) list = tools::WorkspaceTools(*env);
  return std::make_shared<tools::Registry>(list);
}

}  // namespace app
