// The scripts the desk tools carry: files under src/desktools/scripts, embedded at build time.
#pragma once

#include <span>
#include <string_view>

namespace desktools {

struct ScriptFile {
  std::string_view path;  // relative to src/desktools/scripts
  std::string_view data;
};

// Sorted by path.
std::span<const ScriptFile> ScriptFiles();

}  // namespace desktools
