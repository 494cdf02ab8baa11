// How long a wait takes to end once its stop signal fired. A wait that only
// looks at the signal now and then (every 100 ms, say) ends on average half
// such a slice late; one that watches the signal's descriptor ends within
// the time a thread takes to wake. Each round fires the signal after another
// delay, so that slices cannot line up with the rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace korb::testing {

// The median time from stop() to the end of wait(stop), over rounds: on a
// busy machine a round now and then waits for a CPU far longer than any
// slice, which would swamp a mean; the median still tells a wait that
// watches the signal from one that looks now and then.
inline std::chrono::microseconds medianStopLatency(const std::function<void(const StopSignal&)>& wait, int rounds = 9) {
  using namespace std::chrono;
  std::vector<microseconds> took;
  for (int i = 0; i < rounds; ++i) {
    StopSignal stop;
    steady_clock::time_point ended;
    std::thread waiter([&] {
      wait(stop);
      ended = steady_clock::now();
    });
    // 30 ms .. 117 ms, spread over the rounds.
    std::this_thread::sleep_for(milliseconds(30 + (i * 37) % 88));
    auto fired = steady_clock::now();
    stop.stop();
    waiter.join();
    took.push_back(duration_cast<microseconds>(std::max(ended - fired, steady_clock::duration::zero())));
  }
  std::nth_element(took.begin(), took.begin() + rounds / 2, took.end());
  return took[rounds / 2];
}

// What a wait may take at most: several times what a bare condition
// variable takes to wake on this machine (slow under sanitizers and
// emulation alike), and never less than 25 ms, half the 50 ms median of a
// 100 ms slice. Several: ending a program is three or four wake-ups (the
// kill, its exit, the reaper, the waiter), each as slow as the bare one on
// a busy machine, where 4 times fell short by a fraction of a millisecond.
inline std::chrono::microseconds promptStopBound() {
  using namespace std::chrono;
  static const microseconds bound = [] {
    auto cv = medianStopLatency([](const StopSignal& s) { s.wait(); });
    return std::max<microseconds>(milliseconds(25), 8 * cv);
  }();
  return bound;
}

}  // namespace korb::testing
