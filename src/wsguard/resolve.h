// Canonical paths and containment in a root folder, used by the execution environment and the
// workspace browser. Containment compares canonical paths byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wsguard {

// The canonical path of an existing object: every link followed to the final object. The
// system's error when the object (or a link's target) does not exist.
base::Result<std::string> RealPath(std::string_view path);

// The canonical absolute path of `path` inside `root`, taking a relative path from the root. The
// target need not exist; its nearest existing ancestor, with all links followed, must lie inside
// the canonical root, and the missing elements are joined onto that ancestor's canonical path.
// Errors: "resolve workspace root: %w", "resolve path: %w", "resolve path suffix: %w",
// "path outside workspace: %s" (the path as given).
base::Result<std::string> Resolve(std::string_view root, std::string_view path);

}  // namespace wsguard
