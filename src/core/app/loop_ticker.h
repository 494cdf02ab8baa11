// The cadence of the service's periodic loops. A tick comes every interval,
// the first one interval after the loop starts; while a tick's work runs at
// most one further tick is kept and later ones are dropped, so a slow tick
// never makes the loop run twice in a row to catch up.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/clock.h"

namespace korb {

// The bookkeeping alone, driven by the times it is given.
class TickSchedule {
 public:
  TickSchedule(MonoTime start, std::chrono::nanoseconds interval);

  // The tick to work on at `now`: the one kept while the loop was busy, or
  // the one that is due; nothing when the next tick still lies ahead.
  // Ticks that fell due while one was already kept are dropped here.
  std::optional<MonoTime> take(MonoTime now);
  // When the next tick falls due.
  MonoTime nextDue() const { return next_; }

 private:
  void advance(MonoTime now);

  std::chrono::nanoseconds interval_;
  MonoTime next_;
  std::optional<MonoTime> kept_;
};

// Runs work(tickTime) at every tick until stop fires; returns then, after
// any work in progress. Waits happen on stop, so a stop ends the wait at
// once. poll bounds a single wait (zero: wait until the tick is due); a
// clock that does not follow real time needs it to be noticed. The first
// tick is one interval after start (by default: now).
void runTickLoop(const Clock& clock, const StopSignal& stop, std::chrono::nanoseconds interval,
                 std::chrono::nanoseconds poll, const std::function<void(MonoTime)>& work,
                 std::optional<MonoTime> start = std::nullopt);

}  // namespace korb
