// The tools a turn gets.
#pragma once

#include <memory>
#include <string>

#include "tools/registry.h"

namespace app {

std::shared_ptr<tools::Registry> BuildToolRegistry(const std::string& workspace);

}  // namespace app
