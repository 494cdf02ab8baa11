// The reloading flag between reloads and the proxy watch's check: who waits
// for whom, and for how long.
#include "core/app/reload_gate.h"

#include <gtest/gtest.h>

#include <atomic>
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
      {"a check that turns into a restart", Holder::Check, [](ReloadGate& g) { (void)g.promote(); }, false, false,
       true},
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
  EXPECT_TRUE(gate.promote());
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

// While the owner's stop works, a free flag is nobody's: every kind of
// taker waits for the stop's end or gives up, and a check does not turn
// into a restart. Once it ends they take it as before.
TEST(ReloadGate, AStopAtWorkKeepsEveryoneElseFromTheFlag) {
  ReloadGate gate;
  gate.beginStop();
  EXPECT_TRUE(gate.contended());
  EXPECT_FALSE(gate.tryTake(Holder::Check));
  EXPECT_FALSE(gate.tryTake(Holder::Reload));
  EXPECT_FALSE(gate.takeForReload(100ms));
  EXPECT_EQ(gate.reserveNext(), ReloadGate::Reservation::Refused);
  EXPECT_FALSE(gate.takeWhenFree(SteadyClock::now() + 200ms, nullptr));

  // An owner waiting meanwhile gets the flag as soon as the stop ends.
  std::thread stopEnds([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(gate.endStop());
  });
  const auto began = SteadyClock::now();
  EXPECT_TRUE(gate.takeWhenFree(SteadyClock::now() + 5s, nullptr));
  stopEnds.join();
  EXPECT_LT(SteadyClock::now() - began, 2s);
  EXPECT_FALSE(gate.contended());

  // A check that holds the flag when a stop begins stays a check.
  EXPECT_FALSE(gate.release());
  ASSERT_TRUE(gate.tryTake(Holder::Check));
  gate.beginStop();
  EXPECT_FALSE(gate.promote());
  EXPECT_FALSE(gate.reloading());
  EXPECT_FALSE(gate.release());
  // What was turned away meanwhile is started by the stop's end, since
  // nobody holds the flag to start it.
  EXPECT_FALSE(gate.leavePending());
  EXPECT_TRUE(gate.endStop());
}

// A change sure to replace what the holder works on reserves the next turn:
// it gets the flag when the holder lets go, ahead of owners that waited
// longer, but after a stop; nobody else reserves meanwhile, and a reserved
// turn that does not come in time is given up.
TEST(ReloadGate, AReservedTurnComesNextButAfterAStop) {
  {
    ReloadGate gate;
    EXPECT_EQ(gate.reserveNext(), ReloadGate::Reservation::Taken);
    EXPECT_TRUE(gate.reloading());
  }
  ReloadGate gate;
  ASSERT_TRUE(gate.tryTake(Holder::Reload));
  std::atomic<bool> ownerTook{false};
  std::thread owner([&] { ownerTook = gate.takeWhenFree(SteadyClock::now() + 5s, nullptr); });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(gate.reserveNext(), ReloadGate::Reservation::Reserved);
  EXPECT_TRUE(gate.contended());
  EXPECT_EQ(gate.reserveNext(), ReloadGate::Reservation::Refused);

  // A stop begins while the reservation waits: the holder lets go, and the
  // reserved turn still waits for the stop's end; the owner gets nothing.
  gate.beginStop();
  std::atomic<bool> reservedTook{false};
  std::thread reserved([&] { reservedTook = gate.takeReserved(SteadyClock::now() + 5s); });
  EXPECT_FALSE(gate.release());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(reservedTook.load());
  EXPECT_FALSE(ownerTook.load());
  EXPECT_FALSE(gate.endStop());
  reserved.join();
  EXPECT_TRUE(reservedTook.load());
  EXPECT_FALSE(ownerTook.load());
  EXPECT_FALSE(gate.contended());
  EXPECT_FALSE(gate.release());
  owner.join();
  EXPECT_TRUE(ownerTook.load());
  EXPECT_FALSE(gate.release());

  // Not in time: the reservation goes, and others may take the flag again.
  ASSERT_TRUE(gate.tryTake(Holder::Reload));
  ASSERT_EQ(gate.reserveNext(), ReloadGate::Reservation::Reserved);
  EXPECT_FALSE(gate.takeReserved(SteadyClock::now() + 100ms));
  EXPECT_FALSE(gate.contended());
  EXPECT_FALSE(gate.release());
  EXPECT_TRUE(gate.tryTake(Holder::Check));
}

}  // namespace
}  // namespace korb
