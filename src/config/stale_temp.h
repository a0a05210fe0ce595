// Temporary settings files that a save cut off by a crash left in the data directory.
#pragma once

#include <string>

namespace config {

// Removes every file named like a save's temporary file ("config-*.tmp.yaml") directly in
// dataDir and returns how many went. Only safe while no save can be under way: the caller holds
// the data directory's instance lock and has not started saving. Failures are skipped.
int RemoveStaleTempFiles(const std::string& dataDir);

}  // namespace config
