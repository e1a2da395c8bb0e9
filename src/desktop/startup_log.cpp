#include "desktop/startup_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/log.h"

namespace spindrake::desktop {

void stdLogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  base::LogLine(fmt::format("{} {}", stamp, text));
}

void fatalLine(std::string_view text) {
  stdLogLine(text);
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads (HTTP workers, engine readers) may still run; static
  // destructors must not race them.
  std::_Exit(1);
}

}  // namespace spindrake::desktop
