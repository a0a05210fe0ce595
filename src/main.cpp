// Argument parsing only: window, serve or exec.
#include <iostream>
#include <string>
#include <vector>

#include "app/exec_command.h"
#include "shell/assets.h"
#include "shell/serve.h"
#include "shell/window.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--version" || args[0] == "version")) {
    std::cout << "tovi " TOVI_VERSION "\n";
    return 0;
  }
  if (!args.empty() && args[0] == "exec") {
    return app::RunExec(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (args.empty() || args[0] == "serve") {
    // Until the App binds the full table: what the page asks first.
    shell::Bridge bridge;
    bridge.Op("GetVersion", [] { return std::string(TOVI_VERSION); });
    bridge.Op("GetInitError", [] { return std::string(); });
    shell::Hooks hooks;
    if (args.empty()) return shell::RunWindow(bridge, hooks, {shell::FrontendAssets()});
    return shell::ServeCommand({args.begin() + 1, args.end()}, bridge, hooks,
                               shell::FrontendAssets());
  }
  std::cerr << "usage: tovi                   (the desktop window)\n"
               "       tovi serve [--port N]   (for a browser)\n"
               "       tovi --version\n"
               "       tovi exec [--workspace DIR] [--session ID] [--approve | --deny] "
               "[--image FILE]... [PROMPT]\n";
  return 2;
}
