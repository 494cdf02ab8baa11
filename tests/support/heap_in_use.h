// The bytes the test process's heap holds live, as the allocator counts
// them. A test compares two readings to find memory that stays: unlike the
// resident size, the figure does not move with freed blocks the allocator
// keeps (a sanitizer's quarantine, glibc's arenas), so it is exact enough
// for a bound of a few MiB.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count; g++ ships the runtime but not this header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korb::testing {

inline int64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

}  // namespace korb::testing
