#include "config/stale_temp.h"

#include <filesystem>
#include <string_view>

namespace config {

namespace {

bool isSaveTempName(std::string_view name) {
  constexpr std::string_view kPrefix = "config-";
  constexpr std::string_view kSuffix = ".tmp.yaml";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

}  // namespace

int RemoveStaleTempFiles(const std::string& dataDir) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isSaveTempName(it->path().filename().string())) continue;
    // A save only ever makes plain files; anything else with such a name is not ours to delete.
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) removed++;
  }
  return removed;
}

}  // namespace config
