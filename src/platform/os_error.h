// Operating-system errors rendered the way the rest of the program expects: "op path: message".
#pragma once

#include <string_view>

#include "base/error.h"

namespace platform {

// The errno value behind an error made by OSError, if any.
struct ErrnoDetail : base::ErrorDetail {
  explicit ErrnoDetail(int e) : err(e) {}
  int err;
};

// "op path: no such file or directory" (the system's message, first letter lower-cased); the
// errno value stays reachable through base::As<ErrnoDetail>.
base::Error OSError(std::string_view op, std::string_view path, int err);
// The system's message for err, first letter lower-cased.
std::string ErrnoText(int err);
// The errno value carried by err (through any wrapping), or 0.
int ErrnoOf(const base::Error& err);

}  // namespace platform
