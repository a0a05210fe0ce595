// Argument parsing only: exec, serve, or the window (its own program, tovi-window, beside this
// one, so that the commands never load GTK and WebKit).
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/exec_command.h"
#include "shell/assets.h"
#include "shell/serve.h"
#include "shell/std_descriptors.h"

namespace {

// Before every static constructor of the program, so nothing can have taken those numbers yet.
__attribute__((constructor(101))) void guardStandardDescriptors() {
  shell::OpenClosedStandardDescriptors();
}

// Replaces this process with tovi-window from this program's own folder; returns only on failure.
int runWindow(char** argv) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "Error: cannot find the window program: " << ec.message() << "\n";
    return 1;
  }
  std::string program = (self.parent_path() / "tovi-window").string();
  execv(program.c_str(), argv);
  std::cerr << "Error: cannot start " << program << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return runWindow(argv);
  if (args[0] == "--version" || args[0] == "version") {
    std::cout << "tovi " TOVI_VERSION "\n";
    return 0;
  }
  if (args[0] == "exec") {
    return app::RunExec(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (args[0] == "serve") {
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
