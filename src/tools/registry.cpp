/*
 * Indexes tools by the name in their own definition and keeps a separate ordered list of active
 * names. That list fixes the order in which Definitions reports tools and decides which names
 * Execute accepts. Subset builds a new registry sharing the same tool objects but limited to a
 * whitelist. Exceptions from any tool are turned into errors.
 */
#include "tools/registry.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "base/text.h"

namespace tools {

namespace {

// Tools promise not to throw, but a stray exception here would end the whole app: a definition
// that throws is treated as no definition.
std::optional<types::ToolDefinition> definitionOf(const Tool& tool) {
  try {
    return tool.Definition();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Registry::Registry(const std::vector<std::shared_ptr<Tool>>& tools) {
  for (const auto& tool : tools) {
    // Null tools, and tools whose Definition throws at construction, are dropped and never listed.
    if (!tool) continue;
    auto def = definitionOf(*tool);
    if (!def) continue;
    // A later tool with the same name replaces the implementation but keeps the first place.
    if (tools_.find(def->Name) == tools_.end()) activeNames_.push_back(def->Name);
    tools_[def->Name] = tool;
  }
}

std::vector<types::ToolDefinition> Registry::Definitions() const {
  std::vector<types::ToolDefinition> defs;
  defs.reserve(activeNames_.size());
  for (const auto& name : activeNames_) {
    // A tool whose Definition throws on this call is left out of the list but can still be
    // executed by name.
    if (auto def = definitionOf(*tools_.at(name))) defs.push_back(std::move(*def));
  }
  return defs;
}

base::Result<std::string> Registry::Execute(const base::Context& ctx, const std::string& name,
                                            const std::string& args) const {
  auto it = tools_.find(name);
  if (it == tools_.end()) return base::Error("unknown tool: " + name);
  if (std::find(activeNames_.begin(), activeNames_.end(), name) == activeNames_.end()) {
    return base::Error("tool not active this turn: " + name);
  }
  // Exceptions are caught here so a misbehaving tool yields an error result rather than ending the
  // process.
  try {
    return it->second->Execute(ctx, args);
  } catch (const std::exception& e) {
    return base::Error("tool " + name + " failed unexpectedly: " + e.what());
  } catch (...) {
    return base::Error("tool " + name + " failed unexpectedly");
  }
}

base::Result<std::shared_ptr<Registry>> Registry::Subset(
    const std::vector<std::string>& names) const {
  // An empty whitelist is an error rather than a registry with no tools.
  if (names.empty()) return base::Error("empty tool whitelist");
  // Plain new is needed because the default constructor is private and make_shared cannot reach
  // it.
  std::shared_ptr<Registry> sub(new Registry());
  for (const auto& name : names) {
    auto it = tools_.find(name);
    // Unknown names are skipped silently, and a repeated name keeps its first position; for
    // example, ["grep", "nope", "grep", "read"] gives grep, then read.
    if (it == tools_.end() || sub->tools_.count(name)) continue;
    sub->tools_[name] = it->second;
    sub->activeNames_.push_back(name);
  }
  // Fails only when no requested name matched anything.
  if (sub->activeNames_.empty()) {
    return base::Error("none of the requested tools are available: [" + base::Join(names, " ") +
                       "]");
  }
  return sub;
}

}  // namespace tools
