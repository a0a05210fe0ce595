/*
 * Builds the model's registry in a fixed order: workspace tools bound to env, then web fetch and
 * web search, then the caller's tools. A later tool that reuses a name replaces the earlier
 * implementation but keeps the earlier place.
 */
#include "tools/tool_set.h"

#include "tools/web_fetch.h"
#include "tools/web_search.h"
#include "tools/workspace_tools.h"

namespace tools {

std::shared_ptr<Registry> NewRegistry(const std::shared_ptr<env::ExecutionEnv>& env,
                                      const std::vector<std::shared_ptr<Tool>>& further) {
  std::vector<std::shared_ptr<Tool>> all = WorkspaceTools(env);
  all.push_back(NewWebFetchTool());
  all.push_back(NewWebSearchTool());
  all.insert(all.end(), further.begin(), further.end());
  return std::make_shared<Registry>(all);
}

}  // namespace tools
