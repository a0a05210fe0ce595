#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "tovi " TOVI_VERSION "\n";
    return 0;
  }
  std::cerr << "usage: tovi [--version | exec [options] [PROMPT]]\n";
  return 2;
}
