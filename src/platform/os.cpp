#include "platform/os.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace spindrake::platform {

void TuneAllocator() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace spindrake::platform
