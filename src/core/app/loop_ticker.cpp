/*
 * Works out which tick a periodic loop serves next: advance moves due ticks into a single kept
 * slot, take empties it, and runTickLoop sleeps on stop in between.
 */
#include "core/app/loop_ticker.h"

#include <algorithm>

namespace korb {

TickSchedule::TickSchedule(MonoTime start, std::chrono::nanoseconds interval)
    : interval_(interval), next_(start + interval) {}

void TickSchedule::advance(MonoTime now) {
  if (now < next_) return;
  if (!kept_) kept_ = next_;
  // Every tick up to now has fallen due; all but the kept one are dropped.
  auto missed = (now - next_) / interval_ + 1;
  // With a 10 s interval, next_ at 10 and now at 35, missed is 3: tick 10 is kept and next_
  // becomes 40, still on the original grid.
  next_ += missed * interval_;
}

std::optional<MonoTime> TickSchedule::take(MonoTime now) {
  advance(now);
  auto t = kept_;
  kept_.reset();
  return t;
}

void runTickLoop(const Clock& clock, const StopSignal& stop, std::chrono::nanoseconds interval,
                 std::chrono::nanoseconds poll, const std::function<void(MonoTime)>& work,
                 std::optional<MonoTime> start) {
  TickSchedule schedule(start.value_or(clock.monotonic()), interval);
  while (!stop.stopped()) {
    MonoTime now = clock.monotonic();
    if (auto tick = schedule.take(now)) {
      work(*tick);
      continue;
    }
    auto wait = schedule.nextDue() - now;
    if (poll.count() > 0) wait = std::min(wait, poll);
    if (stop.waitFor(wait)) return;
  }
}

}  // namespace korb
