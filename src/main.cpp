/*
 * Passes the arguments after the program name to RunSpindrake and exits with its status.
 */
#include <string>
#include <vector>

#include "desktop/start_up.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return spindrake::desktop::RunSpindrake(args);
}
