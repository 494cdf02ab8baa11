// How long a wait takes to end once its stop signal fired. Each round fires
// the signal after another delay, so that a wait that only looks at the
// signal now and then cannot line up with the rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace korb::testing {

// The time from stop() to the end of wait(stop), the signal fired after
// delay.
inline std::chrono::microseconds stopLatency(const std::function<void(const StopSignal&)>& wait,
                                             std::chrono::milliseconds delay) {
  using namespace std::chrono;
  StopSignal stop;
  steady_clock::time_point ended;
  std::thread waiter([&] {
    wait(stop);
    ended = steady_clock::now();
  });
  std::this_thread::sleep_for(delay);
  auto fired = steady_clock::now();
  stop.stop();
  waiter.join();
  return duration_cast<microseconds>(std::max(ended - fired, steady_clock::duration::zero()));
}

// The round's delay: 30 ms .. 117 ms, spread over the rounds.
inline std::chrono::milliseconds stopDelay(int round) { return std::chrono::milliseconds(30 + (round * 37) % 88); }

// The median of stopLatency over rounds: on a busy machine a round now and
// then waits for a CPU far longer than the others, which would swamp a mean.
inline std::chrono::microseconds medianStopLatency(const std::function<void(const StopSignal&)>& wait, int rounds = 9) {
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < rounds; ++i) took.push_back(stopLatency(wait, stopDelay(i)));
  std::nth_element(took.begin(), took.begin() + rounds / 2, took.end());
  return took[rounds / 2];
}

// What a wait the signal cuts short may take at most: far below the minute
// each wait would run without it, far above what a busy machine adds. How
// soon it ends is a question of speed, which bench/stop_latency_bench.cpp
// measures: with every core running three threads, ending a program (the
// kill, its exit, the reaper, the waiter) took a median of 42 ms, as long as
// a 100 ms polling slice would, so no bound in a test can tell the two apart.
inline constexpr std::chrono::milliseconds kStopCutsTheWaitShort{5000};

}  // namespace korb::testing
