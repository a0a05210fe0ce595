// Whether this machine can offer the computer-use tools, and if not, what is missing.
#pragma once

#include "base/error.h"

namespace platform {

// Empty when computer use can be switched on; otherwise the reason, naming what is missing (an X11
// display, the XTest extension, the accessibility bus, or the tools themselves in this build).
base::Status ComputerUseUnavailable();

}  // namespace platform
