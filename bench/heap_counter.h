// Heap accounting for a benchmark program: every allocation of the program
// is counted, so a benchmark can report the peak heap one call holds.
// Include in exactly one file of a benchmark program: it replaces the global
// allocation operators.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace korb::bench {
// Each block carries its size in front of it.
inline std::atomic<int64_t> gLive{0};
inline std::atomic<int64_t> gPeak{0};
inline constexpr size_t kHeader = alignof(std::max_align_t);

inline void* countedAlloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  int64_t live = gLive.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}

inline void countedFree(void* p) {
  if (!p) return;
  void* base = static_cast<char*>(p) - kHeader;
  gLive.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(base)));
  std::free(base);
}

// Runs f once per iteration of a benchmark's state; the most heap one call
// held at once above what was live before it.
template <class State, class F>
int64_t peakHeapPerCall(State& state, F&& f) {
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = gLive.load();
    gPeak.store(before);
    f();
    peak = std::max(peak, gPeak.load() - before);
  }
  return peak;
}
}  // namespace korb::bench

void* operator new(size_t n) { return korb::bench::countedAlloc(n); }
void* operator new[](size_t n) { return korb::bench::countedAlloc(n); }
void operator delete(void* p) noexcept { korb::bench::countedFree(p); }
void operator delete[](void* p) noexcept { korb::bench::countedFree(p); }
void operator delete(void* p, size_t) noexcept { korb::bench::countedFree(p); }
void operator delete[](void* p, size_t) noexcept { korb::bench::countedFree(p); }
