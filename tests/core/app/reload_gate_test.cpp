// The reloading flag between reloads and the proxy watch's check: who waits
// for whom, and for how long.
#include "core/app/reload_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/clock.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using Holder = ReloadGate::Holder;
using SteadyClock = std::chrono::steady_clock;

TEST(ReloadGate, AReloadWaitsOnlyForACheckAndOnlySoLong) {
  struct Case {
    const char* what;
    Holder holder;
    // Done to the gate 100 ms after the reload began to wait.
    std::function<void(ReloadGate&)> meanwhile;
    bool taken;
    bool waitedTheLimit;
    bool reloadingAfter;
  } cases[] = {
      {"a free flag", Holder::None, nullptr, true, false, true},
      {"a check that ends", Holder::Check, [](ReloadGate& g) { (void)g.release(); }, true, false, true},
      {"a check that goes on", Holder::Check, nullptr, false, true, false},
      {"a check that turns into a restart", Holder::Check, [](ReloadGate& g) { g.promote(); }, false, false, true},
      {"shut-down during the wait", Holder::Check, [](ReloadGate& g) { g.shutdown(); }, false, false, false},
      {"another reload", Holder::Reload, nullptr, false, false, true},
  };
  constexpr auto kLimit = 2s;
  for (const Case& c : cases) {
    ReloadGate gate;
    if (c.holder != Holder::None) {
      ASSERT_TRUE(gate.tryTake(c.holder)) << c.what;
    }
    std::thread other;
    if (c.meanwhile) {
      other = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        c.meanwhile(gate);
      });
    }
    const auto began = SteadyClock::now();
    EXPECT_EQ(gate.takeForReload(kLimit), c.taken) << c.what;
    const auto waited = SteadyClock::now() - began;
    if (other.joinable()) other.join();
    EXPECT_EQ(waited >= kLimit, c.waitedTheLimit) << c.what;
    EXPECT_EQ(gate.reloading(), c.reloadingAfter) << c.what;
  }
}

TEST(ReloadGate, OnlyAReloadCountsAsReloading) {
  ReloadGate gate;
  ASSERT_TRUE(gate.tryTake(Holder::Check));
  EXPECT_TRUE(gate.held());
  EXPECT_FALSE(gate.reloading());
  EXPECT_FALSE(gate.tryTake(Holder::Reload));
  gate.promote();
  EXPECT_TRUE(gate.reloading());
  EXPECT_FALSE(gate.release());
  EXPECT_FALSE(gate.held());
  // After shut-down a free flag is still taken (the caller then sees the
  // shut-down itself); only waits end.
  gate.shutdown();
  EXPECT_TRUE(gate.takeForReload(1s));
}

TEST(ReloadGate, AnOwnersTurnWaitsForAnyHolderWithinItsBound) {
  struct Case {
    const char* what;
    Holder holder;
    // Done 100 ms after the owner began to wait.
    std::function<void(ReloadGate&, StopSignal&)> meanwhile;
    bool taken;
    bool waitedTheLimit;
    // Its time went by before it asked (queued for a thread).
    bool timeGone = false;
  } cases[] = {
      {"a free flag", Holder::None, nullptr, true, false},
      {"a reload that ends", Holder::Reload, [](ReloadGate& g, StopSignal&) { (void)g.release(); }, true, false},
      {"a check that ends", Holder::Check, [](ReloadGate& g, StopSignal&) { (void)g.release(); }, true, false},
      {"a reload that goes on", Holder::Reload, nullptr, false, true},
      {"the caller gone", Holder::Reload, [](ReloadGate&, StopSignal& s) { s.stop(); }, false, false},
      {"shut-down", Holder::Reload, [](ReloadGate& g, StopSignal&) { g.shutdown(); }, false, false},
      // Not made late, even with the flag free.
      {"a time gone", Holder::None, nullptr, false, false, true},
  };
  constexpr auto kLimit = 2s;
  for (const Case& c : cases) {
    ReloadGate gate;
    StopSignal caller;
    if (c.holder != Holder::None) {
      ASSERT_TRUE(gate.tryTake(c.holder)) << c.what;
    }
    std::thread other;
    if (c.meanwhile) {
      other = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        c.meanwhile(gate, caller);
      });
    }
    const auto began = SteadyClock::now();
    const auto until = c.timeGone ? began - 1ms : began + kLimit;
    EXPECT_EQ(gate.takeWhenFree(until, &caller), c.taken) << c.what;
    const auto waited = SteadyClock::now() - began;
    if (other.joinable()) other.join();
    EXPECT_EQ(waited >= kLimit, c.waitedTheLimit) << c.what;
    if (c.taken) {
      EXPECT_TRUE(gate.reloading()) << c.what;
    }
  }
}

TEST(ReloadGate, APendingApplyGoesToWhoeverLetsGoOfTheFlag) {
  ReloadGate gate;
  // Nobody holds it: the one that left it pending starts it.
  EXPECT_TRUE(gate.leavePending());
  gate.clearPending();

  ASSERT_TRUE(gate.tryTake(Holder::Check));
  EXPECT_FALSE(gate.leavePending());
  EXPECT_FALSE(gate.leavePending());
  EXPECT_TRUE(gate.release());
  // Until an apply reads the store it stays pending.
  ASSERT_TRUE(gate.tryTake(Holder::Reload));
  EXPECT_TRUE(gate.pending());
  gate.clearPending();
  EXPECT_FALSE(gate.release());

  ASSERT_TRUE(gate.tryTake(Holder::Reload));
  EXPECT_FALSE(gate.leavePending());
  gate.shutdown();
  EXPECT_FALSE(gate.release());
  EXPECT_FALSE(gate.leavePending());
}

}  // namespace
}  // namespace korb
