// Stand-in geometry worker: "--version" prints its identity; otherwise each
// line read from standard input is answered with one JSON line saying that
// this worker does no geometry.
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::puts("spindrake-occt-worker stand-in 0.1");
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << R"({"ok":false,"error":"geometry worker stand-in: no geometry kernel"})" << '\n' << std::flush;
  }
  return 0;
}
