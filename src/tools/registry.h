// The tools of one configuration, in a fixed order; the agent loop's only road to them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/tool.h"

namespace tools {

class Registry {
 public:
  // A later tool with a name already taken replaces the earlier implementation but keeps its place.
  explicit Registry(const std::vector<std::shared_ptr<Tool>>& tools);

  // Definitions of the active tools, in order; recomputed on every call.
  std::vector<types::ToolDefinition> Definitions() const;
  // "unknown tool: %s", "tool not active this turn: %s", or the tool's own result.
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& name,
                                    const std::string& args) const;
  // A registry offering only the named tools, in the whitelist's order.
  base::Result<std::shared_ptr<Registry>> Subset(const std::vector<std::string>& names) const;

  const std::vector<std::string>& ActiveNames() const { return activeNames_; }

 private:
  Registry() = default;
  std::map<std::string, std::shared_ptr<Tool>> tools_;
  std::vector<std::string> activeNames_;
};

}  // namespace tools
