#include <string>
#include <vector>

#include "desktop/start_up.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  spindrake::platform::TuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  return spindrake::desktop::RunSpindrake(args);
}
