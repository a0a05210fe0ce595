// The compact diff an edit reports: one hunk from the first to the last changed line, with at most
// two lines of context on each side.
#pragma once

#include <string>
#include <string_view>

namespace env {

std::string BuildMiniDiff(std::string_view oldText, std::string_view newText);

}  // namespace env
