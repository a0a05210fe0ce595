// The tools through which the model installs and deletes user skills.
#pragma once

#include <memory>
#include <vector>

#include "env/execution_env.h"
#include "skills/skill.h"
#include "skills/store.h"
#include "tools/tool.h"

namespace tools {

// The execution environment resolves the path argument, with the workspace tools' rules.
std::shared_ptr<Tool> NewInstallSkillTool(std::shared_ptr<skills::Store> store,
                                          std::shared_ptr<env::ExecutionEnv> env);
std::shared_ptr<Tool> NewDeleteSkillTool(std::shared_ptr<skills::Store> store);

// install_skill, delete_skill: the order in which the harness adds them.
std::vector<std::shared_ptr<Tool>> SkillTools(const std::shared_ptr<skills::Store>& store,
                                              const std::shared_ptr<env::ExecutionEnv>& env);

// "installed N skill(s):" with one catalogue line each and a closing hint.
std::string formatInstallResult(const std::vector<skills::Info>& infos);

}  // namespace tools
