#include "platform/computer_use_support.h"

#include "platform/desktop.h"

namespace platform {

base::Status ComputerUseUnavailable() { return SystemDesktop()->Unavailable(); }

}  // namespace platform
