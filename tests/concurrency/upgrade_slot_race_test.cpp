// Upgrade requests racing for the one upgrade slot: exactly one holds it at
// any time, its re-apply runs once, and a shut-down during the wait neither
// runs it nor leaves its task behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/engine_upgrade.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(UpgradeSlotRace, OneHolderAtATimeAndShutdownJoinsTheReapply) {
  EngineUpgradeSlot slot;
  std::atomic<int> holders{0};
  std::atomic<int> maxHolders{0};
  std::atomic<int> reapplies{0};
  std::atomic<int> wins{0};
  std::vector<std::thread> requests;
  for (int t = 0; t < 8; ++t) {
    requests.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (!slot.tryTake()) continue;
        ++wins;
        int now = ++holders;
        int seen = maxHolders.load();
        while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) {
        }
        // Half end in a failure, half in a re-apply that gives the slot back.
        if ((t + i) % 2 == 0) {
          --holders;
          slot.release();
        } else {
          slot.releaseAfter(0ms, [&] {
            ++reapplies;
            --holders;
          });
        }
      }
    });
  }
  for (auto& r : requests) r.join();
  // The last re-apply may still be on its way.
  testing::waitUntil([&] { return holders.load() == 0; }, 5s);
  EXPECT_EQ(maxHolders.load(), 1);
  EXPECT_GT(wins.load(), 0);

  // A re-apply still waiting when the service stops never runs.
  ASSERT_TRUE(testing::waitUntil([&] { return slot.tryTake(); }, 5s));
  const int before = reapplies.load();
  slot.releaseAfter(30s, [&] { ++reapplies; });
  std::thread stopper([&] { slot.shutdown(); });
  std::thread second([&] { slot.shutdown(); });
  stopper.join();
  second.join();
  EXPECT_EQ(reapplies.load(), before);
  EXPECT_FALSE(slot.tryTake());
}

}  // namespace
}  // namespace korb
