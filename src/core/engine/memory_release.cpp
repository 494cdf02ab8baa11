#include "core/engine/memory_release.h"

#include <cstdlib>  // defines __GLIBC__ when the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korb {

// Other C libraries (musl on the routers) return freed pages on their own;
// only glibc needs telling.

void tuneAllocatorForSmallMemory() {
#if defined(__GLIBC__)
  constexpr int kThreshold = 256 * 1024;
  mallopt(M_MMAP_THRESHOLD, kThreshold);
  mallopt(M_TRIM_THRESHOLD, kThreshold);
  // One pool per thread that ever allocated (up to eight per core) keeps
  // what each freed: the web API's workers each held a share of what their
  // requests left. Two pools serve a router's few cores.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void returnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace korb
