// The contract of every tool the model can call.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "types/types.h"

namespace tools {

class Tool {
 public:
  virtual ~Tool() = default;
  // Computed afresh on every call: a tool may describe itself differently as settings change.
  virtual types::ToolDefinition Definition() const = 0;
  // The result text the model reads, or an error whose text the model reads instead.
  // Implementations never throw (the registry still turns a stray exception into an error).
  virtual base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) = 0;
};

}  // namespace tools
