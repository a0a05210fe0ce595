#include "config/stale_temp.h"

#include <filesystem>
#include <string_view>

namespace config {

namespace {

bool named(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

// A settings save's temporary file, or a new session database not yet put in place.
bool isSaveTempName(std::string_view name) {
  return named(name, "config-", ".tmp.yaml") || named(name, "sessions-", ".tmp.db");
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
