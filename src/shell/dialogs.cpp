/*
 * Splits a dialog filter pattern at semicolons into trimmed, non-empty pieces.
 */
#include "shell/dialogs.h"

#include "base/text.h"

namespace shell {

std::vector<std::string> SplitFilterPattern(std::string_view pattern) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size, so the piece after the last semicolon is read; "*.a; ;*.b;" gives
  // "*.a" and "*.b".
  while (start <= pattern.size()) {
    size_t end = pattern.find(';', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string piece = base::TrimSpace(pattern.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

}  // namespace shell
