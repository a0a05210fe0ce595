// Argument parsing only: window, serve or exec.
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/exec_command.h"
#include "shell/assets.h"
#include "shell/serve.h"
#include "shell/std_descriptors.h"
#include "shell/window.h"

namespace {

// Before every static constructor of the program, so nothing can have taken those numbers yet.
__attribute__((constructor(101))) void guardStandardDescriptors() {
  shell::OpenClosedStandardDescriptors();
}

}  // namespace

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
    shell::Bridge bridge;
    app::App application([&bridge](std::string name, std::string data) {
      bridge.Publish(std::move(name), std::move(data));
    });
    application.Bind(bridge);
    shell::Hooks hooks;
    hooks.startup = [&application](std::shared_ptr<shell::Host> host) {
      application.Startup(std::move(host));
    };
    hooks.shutdown = [&application] { application.Shutdown(); };
    if (args.empty()) {
      shell::WindowOptions opts;
      opts.assets = shell::FrontendAssets();
      return shell::RunWindow(bridge, hooks, opts);
    }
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
