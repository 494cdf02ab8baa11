// Callers of a shared probe: those that arrive while it runs get its answer
// and start none of their own; the next caller after it runs a fresh one;
// a probe that throws still wakes its waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/single_flight.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(SingleFlight, CallersDuringARunShareItAndLaterOnesRunAgain) {
  SingleFlight<int> flight;
  std::atomic<int> probes{0};
  std::atomic<int> arrived{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  constexpr int kCallers = 8;
  auto probe = [&] {
    if (++running > 1) overlapped = true;
    // Held until every caller is on its way in, then a little longer for
    // the last ones to reach the wait.
    testing::waitUntil([&] { return arrived.load() == kCallers; }, 10s);
    std::this_thread::sleep_for(200ms);
    --running;
    return ++probes;
  };
  std::vector<int> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++arrived;
      answers[static_cast<size_t>(i)] = flight.run(probe);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(probes.load(), 1);
  for (int a : answers) EXPECT_EQ(a, 1);

  // Nothing is kept for later: the next caller asks again.
  EXPECT_EQ(flight.run([&] { return ++probes; }), 2);
  EXPECT_EQ(flight.run([&] { return ++probes; }), 3);
}

TEST(SingleFlight, AThrowingProbeWakesItsWaitersWithTheAnswerBefore) {
  SingleFlight<int> flight;
  EXPECT_EQ(flight.run([] { return 7; }), 7);
  std::atomic<bool> started{false};
  std::atomic<bool> waiterIn{false};
  std::thread thrower([&] {
    EXPECT_THROW(flight.run([&]() -> int {
      started = true;
      testing::waitUntil([&] { return waiterIn.load(); }, 10s);
      std::this_thread::sleep_for(200ms);
      throw std::runtime_error("probe failed");
    }),
                 std::runtime_error);
  });
  ASSERT_TRUE(testing::waitUntil([&] { return started.load(); }, 10s));
  int waited = 0;
  std::thread waiter([&] {
    waiterIn = true;
    waited = flight.run([] { return 99; });
  });
  waiter.join();
  thrower.join();
  EXPECT_EQ(waited, 7);
  EXPECT_EQ(flight.run([] { return 8; }), 8) << "the flight is free again";
}

}  // namespace
}  // namespace korb
