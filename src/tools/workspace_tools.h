// The six tools through which the model works on the workspace: read, write, edit, bash, glob and
// grep. Each is a thin adapter over one operation of the execution environment.
#pragma once

#include <memory>
#include <vector>

#include "env/execution_env.h"
#include "tools/tool.h"

namespace tools {

std::shared_ptr<Tool> NewReadTool(std::shared_ptr<env::ExecutionEnv> env);
std::shared_ptr<Tool> NewWriteTool(std::shared_ptr<env::ExecutionEnv> env);
std::shared_ptr<Tool> NewEditTool(std::shared_ptr<env::ExecutionEnv> env);
std::shared_ptr<Tool> NewBashTool(std::shared_ptr<env::ExecutionEnv> env);
std::shared_ptr<Tool> NewGlobTool(std::shared_ptr<env::ExecutionEnv> env);
std::shared_ptr<Tool> NewGrepTool(std::shared_ptr<env::ExecutionEnv> env);

// All six, in the order every registry offers them.
std::vector<std::shared_ptr<Tool>> WorkspaceTools(const std::shared_ptr<env::ExecutionEnv>& env);

}  // namespace tools
