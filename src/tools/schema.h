// Helpers every tool implementation shares: schema pieces and the no-exception guard.
// Include only from .cpp files (it brings in the JSON library).
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "base/json.h"
#include "types/types.h"

namespace tools::schema {

inline base::Json prop(const char* type, const char* description) {
  return base::Json{{"type", type}, {"description", description}};
}

inline types::ToolDefinition definition(const char* name, std::string description,
                                        base::Json properties, std::vector<std::string> required) {
  base::Json params{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) params["required"] = std::move(required);
  return types::ToolDefinition{name, std::move(description), base::JsonValue(std::move(params))};
}

// The tool contract allows no exception out of Execute.
template <class F>
base::Result<std::string> guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return base::Error(std::string("internal error: ") + e.what());
  }
}

}  // namespace tools::schema
