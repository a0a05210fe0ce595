// The desktop window: a frameless GTK window with a WebKit view showing the front end, which
// reaches the bridge in process (no socket).
#pragma once

#include <functional>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/host.h"

namespace shell {

// The running window, for tests and benchmarks that look at it from the GTK thread.
struct WindowHandles {
  void* window = nullptr;   // GtkWindow*
  void* webView = nullptr;  // WebKitWebView*
};

struct WindowOptions {
  Assets assets;
  // Runs on the GTK thread each time the page has finished loading.
  std::function<void(const WindowHandles&)> onLoaded;
};

// Opens the window (title "Tovi", 1024x768, frameless, white), runs hooks.startup on a thread of
// its own, then loads the page; runs until the window is closed or Host::Quit. Returns the exit
// status: 0, the status given to Quit, or 1 after "Error: ..." on standard error when the window
// cannot run (no display, a web view that keeps failing).
int RunWindow(Bridge& bridge, const Hooks& hooks, const WindowOptions& opts);

}  // namespace shell
