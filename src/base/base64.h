// Standard base64 (with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view data);
// The length of the base64 of n bytes.
size_t Base64EncodedSize(size_t n);
// Writes the base64 of data at out, which has room for Base64EncodedSize(data.size()) characters,
// and returns how many it wrote.
size_t Base64EncodeTo(char* out, std::string_view data);
// Appends the standard base64 of data to out (no intermediate copy for large data).
void Base64Append(std::string& out, std::string_view data);
// nullopt for text that is not valid base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
