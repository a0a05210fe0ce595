#include "platform/computer_use_support.h"

#include <cstdlib>
#include <string>

namespace platform {

base::Status ComputerUseUnavailable() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    return base::Error("computer use needs an X11 display with XTest and an accessibility bus: "
                       "DISPLAY is not set");
  }
  // The observation and input layers (accessibility tree, XTest input, capture) are not part of
  // this build yet, so even a complete desktop cannot offer the tools.
  return base::Error("computer use is not available in this build: the accessibility (AT-SPI) "
                     "and XTest input layers are not installed");
}

}  // namespace platform
