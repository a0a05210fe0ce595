// Which desk tools this platform can run.
#pragma once

#include <string>

namespace platform {

struct Support {
  bool available = false;
  std::string reason;  // why not, when not available
};

// The machine set-up task changes Windows settings (winget sources, console code pages, PowerShell
// profiles); elsewhere it is listed but not available.
Support EnvSetupSupport();

// Tests run the set-up runner here with a stand-in shell.
void ForceEnvSetupSupportForTesting(bool on);

}  // namespace platform
