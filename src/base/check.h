#pragma once

// SPINDRAKE_CHECK(cond): a broken invariant of our own code stops the
// process with the condition and where it failed, in release builds too
// (NDEBUG leaves it on). Never for outside input: that is an error value.

namespace spindrake::base {

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace spindrake::base

#define SPINDRAKE_CHECK(cond)                                      \
  do {                                                             \
    if (!(cond)) [[unlikely]] {                                    \
      ::spindrake::base::CheckFailed(#cond, __FILE__, __LINE__);   \
    }                                                              \
  } while (false)
