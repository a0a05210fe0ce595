// Temporary files that a save or the creation of the session database, cut off by a crash, left
// in the data directory.
#pragma once

#include <string>

namespace config {

// Removes every file named like a save's temporary file ("config-*.tmp.yaml") or a new session
// database's ("sessions-*.tmp.db") directly in dataDir and returns how many went. Only safe while
// no save can be under way: the caller holds the data directory's instance lock and has not
// started saving or opened the session store. Failures are skipped.
int RemoveStaleTempFiles(const std::string& dataDir);

}  // namespace config
