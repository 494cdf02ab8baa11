// The cadence of the background loops: first tick one interval after the
// start, at most one tick kept while work runs, the rest dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/app/loop_ticker.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(TickSchedule, FirstTickOneIntervalAfterStartThenEveryInterval) {
  MonoTime t0{};
  TickSchedule s(t0, 10s);
  EXPECT_FALSE(s.take(t0));
  EXPECT_FALSE(s.take(t0 + 9s));
  EXPECT_EQ(s.take(t0 + 10s), t0 + 10s);
  EXPECT_FALSE(s.take(t0 + 10s));
  EXPECT_EQ(s.nextDue(), t0 + 20s);
  EXPECT_EQ(s.take(t0 + 21s), t0 + 20s);
}

TEST(TickSchedule, SlowWorkKeepsOneTickAndDropsTheRest) {
  MonoTime t0{};
  TickSchedule s(t0, 10s);
  ASSERT_EQ(s.take(t0 + 10s), t0 + 10s);
  // The work of that tick ran until 45 s: ticks at 20, 30 and 40 fell due.
  EXPECT_EQ(s.take(t0 + 45s), t0 + 20s);  // the one kept
  EXPECT_FALSE(s.take(t0 + 45s));         // 30 and 40 were dropped
  EXPECT_EQ(s.nextDue(), t0 + 50s);
  // A very long stall still yields one tick only.
  EXPECT_EQ(s.take(t0 + 10000s), t0 + 50s);
  EXPECT_FALSE(s.take(t0 + 10000s));
  EXPECT_EQ(s.nextDue(), t0 + 10010s);
}

// A fake clock that counts how often the loop looked at it: once it has
// looked twice after a change, the loop has made its decision on the new
// time (a tick runs before the next look).
class WatchedClock : public FakeClock {
 public:
  MonoTime monotonic() const override {
    ++looks_;
    return FakeClock::monotonic();
  }
  // Returns once the loop has looked at the time as it is now.
  bool seenByTheLoop() const {
    const int from = looks_.load();
    return testing::waitUntil([&] { return looks_.load() >= from + 2; }, 10s);
  }

 private:
  mutable std::atomic<int> looks_{0};
};

TEST(RunTickLoop, FollowsTheClockAndEndsAtTheStopSignal) {
  WatchedClock clock;
  StopSignal stop;
  std::atomic<int> ticks{0};
  std::vector<MonoTime> seen;
  MonoTime start = clock.monotonic();
  std::thread loop([&] {
    runTickLoop(clock, stop, 30s, 1ms, [&](MonoTime t) {
      seen.push_back(t);
      ++ticks;
    });
  });
  ASSERT_TRUE(clock.seenByTheLoop());
  EXPECT_EQ(ticks.load(), 0);
  clock.advance(30s);
  ASSERT_TRUE(clock.seenByTheLoop());
  EXPECT_EQ(ticks.load(), 1);
  clock.advance(95s);  // three ticks fell due: one runs, two are dropped
  ASSERT_TRUE(clock.seenByTheLoop());
  EXPECT_EQ(ticks.load(), 2);
  auto before = std::chrono::steady_clock::now();
  stop.stop();
  loop.join();
  // Next due in 25 s: any end within seconds is the stop's doing; the
  // margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], start + 30s);
  EXPECT_EQ(seen[1], start + 60s);
}

TEST(RunTickLoop, StopEndsAnIdleWaitAtOnce) {
  StopSignal stop;
  std::thread loop([&] { runTickLoop(systemClock(), stop, 1h, 0ns, [](MonoTime) {}); });
  std::this_thread::sleep_for(10ms);
  auto before = std::chrono::steady_clock::now();
  stop.stop();
  loop.join();
  // Without the stop the wait lasts an hour; the margin is for a loaded
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace korb
