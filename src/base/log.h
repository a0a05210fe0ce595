// The program's log: one line per message on standard error, safe from any thread. Nothing that
// could hold a key is ever passed here.
#pragma once

#include <string_view>

namespace base {

// "2026-12-15T14:40:01Z ERROR text"
void LogError(std::string_view text);
void LogWarning(std::string_view text);
void LogInfo(std::string_view text);

}  // namespace base
