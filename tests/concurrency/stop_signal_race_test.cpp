// The stop signal's descriptor is made by whichever waiter asks first, while
// others ask, wait on it or fire the signal: every waiter sees the one
// descriptor and wakes, whenever it arrived.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/poll_wait.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalRace, WaitersOnTheDescriptorAndTheConditionAllWake) {
  for (int round = 0; round < 20; ++round) {
    StopSignal stop;
    std::atomic<int> woken{0};
    std::atomic<int> fd{-2};
    std::atomic<bool> sameFd{true};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 6; ++i) {
      waiters.emplace_back([&, i] {
        if (i % 3 == 0) {
          stop.wait();
        } else {
          int mine = stop.pollFd();
          int expected = -2;
          if (!fd.compare_exchange_strong(expected, mine) && expected != mine) sameFd = false;
          while (!stop.stopped()) pollUntilStopped({}, 1min, &stop);
        }
        ++woken;
      });
    }
    if (round % 2) std::this_thread::sleep_for(1ms);
    stop.stop();
    waiters.clear();  // joins: a waiter that slept through the signal hangs here
    EXPECT_EQ(woken.load(), 6);
    EXPECT_TRUE(sameFd.load());
  }
}

}  // namespace
}  // namespace korb
