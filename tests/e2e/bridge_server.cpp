// `tovi serve` with the table of test operations, for the end-to-end tests. Options shorten the
// transport's time limits so that expiry and slow clients can be tested quickly.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "shell/assets.h"
#include "shell/serve.h"
#include "test_ops.h"

int main(int argc, char** argv) {
  shell::ServeOptions opts;
  opts.assets = shell::FrontendAssets();
  e2e::TestOptions testOpts;
  int quitAtStartup = -1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      opts.port = std::atoi(next().c_str());
    } else if (a == "--code-ttl-ms") {
      opts.codeLifetime = std::chrono::milliseconds(std::atol(next().c_str()));
    } else if (a == "--auth-timeout-ms") {
      opts.authTimeout = std::chrono::milliseconds(std::atol(next().c_str()));
    } else if (a == "--stall-ms") {
      opts.stallTimeout = std::chrono::milliseconds(std::atol(next().c_str()));
    } else if (a == "--max-backlog") {
      opts.maxBacklog = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--max-message") {
      opts.maxMessage = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--max-connections") {
      opts.maxConnections = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--quit-at-startup") {
      quitAtStartup = std::atoi(next().c_str());
    } else if (a == "--init-error") {
      testOpts.initError = next();
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  shell::Bridge bridge;
  e2e::BindTestOps(bridge, testOpts);
  shell::Hooks hooks;
  // As a second instance on a held data directory does.
  if (quitAtStartup >= 0) {
    hooks.startup = [quitAtStartup](std::shared_ptr<shell::Host> host) {
      host->Quit(quitAtStartup);
    };
  }
  hooks.shutdown = [] { e2e::JoinTestThreads(); };
  return shell::RunServe(bridge, hooks, opts);
}
