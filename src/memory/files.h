// File access shared by the memory operations: everything goes through a handle confined to the
// memory folder, so a link planted in it can never lead a read or a write outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/confined_dir.h"

namespace memory {

// Memory files go into the system prompt and tool results; anything larger is a mistake or not
// text at all, and is refused rather than read.
inline constexpr size_t kMaxMemoryFileBytes = size_t{1} << 20;

// The whole regular file at rel beneath dir (shown in errors as dir's path + "/" + rel).
base::Result<std::string> readFileIn(const platform::Dir& dir, std::string_view rel,
                                     size_t limit = kMaxMemoryFileBytes);
base::Status writeFileIn(const platform::Dir& dir, std::string_view rel, std::string_view content);

}  // namespace memory

namespace memory {

// Removes the entry name (a file or a link, never what a link points to) from the folder at
// dirPath, which must itself be a real folder and not a link.
base::Status removeEntryIn(const std::string& dirPath, std::string_view name);

}  // namespace memory
