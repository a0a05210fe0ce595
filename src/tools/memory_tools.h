// The tools through which the model keeps local memory: remember, recall and forget.
#pragma once

#include <memory>
#include <vector>

#include "memory/store.h"
#include "tools/tool.h"

namespace tools {

std::shared_ptr<Tool> NewRememberTool(std::shared_ptr<memory::Store> store);
std::shared_ptr<Tool> NewRecallTool(std::shared_ptr<memory::Store> store);
std::shared_ptr<Tool> NewForgetTool(std::shared_ptr<memory::Store> store);

// remember, recall, forget: the order in which the harness adds them.
std::vector<std::shared_ptr<Tool>> MemoryTools(const std::shared_ptr<memory::Store>& store);

}  // namespace tools
