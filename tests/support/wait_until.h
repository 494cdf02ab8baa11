// Waiting in tests for what another thread or process makes true. The
// condition is checked at once and then at growing intervals (1 ms, 2 ms,
// … up to 25 ms), so a quick event is seen quickly and a slow one costs few
// checks. The bound is what the slowest machine the suite runs on (two
// cores under TSan, or qemu) may take, not what it usually takes: a passing
// test never waits it out.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace korb::testing {

// True as soon as done() holds; false when it still does not once bound has
// passed.
template <class Predicate>
bool waitUntil(Predicate&& done, std::chrono::steady_clock::duration bound) {
  using namespace std::chrono;
  constexpr steady_clock::duration kLongestStep = milliseconds(25);
  const auto end = steady_clock::now() + bound;
  steady_clock::duration step = milliseconds(1);
  for (;;) {
    if (done()) return true;
    const auto now = steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min(step, end - now));
    step = std::min(step * 2, kLongestStep);
  }
}

}  // namespace korb::testing
