// The desktop window's program: `tovi` without arguments hands over to it. It alone loads GTK and
// WebKit.
#include <iostream>

#include "app/app.h"
#include "shell/assets.h"
#include "shell/std_descriptors.h"
#include "shell/window.h"

namespace {

// Priority 101 runs ahead of the program's other static constructors, so closed standard
// descriptor numbers are reopened before anything can take them.
__attribute__((constructor(101))) void guardStandardDescriptors() {
  shell::OpenClosedStandardDescriptors();
}

}  // namespace

int main(int argc, char**) {
  // Only argc of 1 goes on; any argument exits with status 2.
  if (argc > 1) {
    std::cerr << "tovi-window takes no arguments: it is the desktop window that tovi opens\n";
    return 2;
  }
  shell::Bridge bridge;
  app::App application([&bridge](std::string name, std::string data) {
    bridge.Publish(std::move(name), std::move(data));
  });
  // bridge and application live in main's frame and the hooks capture them by reference, so both
  // must stay alive until RunWindow returns.
  application.Bind(bridge);
  shell::Hooks hooks;
  hooks.startup = [&application](std::shared_ptr<shell::Host> host) {
    application.Startup(std::move(host));
  };
  hooks.shutdown = [&application] { application.Shutdown(); };
  shell::WindowOptions opts;
  opts.assets = shell::FrontendAssets();
  return shell::RunWindow(bridge, hooks, opts);
}
