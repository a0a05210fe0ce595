// Argument parsing only: window, serve or exec.
#include <iostream>
#include <string>
#include <vector>

#include "app/exec_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--version" || args[0] == "version")) {
    std::cout << "tovi " TOVI_VERSION "\n";
    return 0;
  }
  if (!args.empty() && args[0] == "exec") {
    return app::RunExec(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::cerr << "usage: tovi --version\n"
               "       tovi exec [--workspace DIR] [--session ID] [--approve | --deny] "
               "[--image FILE]... [PROMPT]\n";
  return 2;
}
