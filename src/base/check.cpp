#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace spindrake::base {

void CheckFailed(const char* condition, const char* file, int line) {
  // Plain stdio: the logger may be what broke.
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace spindrake::base
