#include "platform/os.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace spindrake::platform
