// Standard base64 (with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view data);
// nullopt for text that is not valid base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
