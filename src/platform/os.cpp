#include "platform/os.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

namespace spindrake::platform {

void TuneAllocator() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // Fixing that bound fixes this one too, at a small default: the heap's
  // free top would go back to the system after every page rendered and be
  // faulted in again for the next.
  (void)::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
}

unsigned UsableCPUs() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<unsigned>(n);
    }
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace spindrake::platform
