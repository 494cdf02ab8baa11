#include "core/engine/engine_slot.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/env.h"
#include "support/captured_log.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<EngineProcess> sleeper() {
  auto p = startEngineProcess(*Env::process(), {"/bin/sleep", {"30"}, {}, nullptr}, "Test");
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : nullptr;
}

// What crash recovery reads of an adapter's child over its life: nothing
// held, running, ended on its own (with the reason), stopped (nothing held
// again, and no reason left to report as a crash).
TEST(EngineSlot, RunningExitReasonAndStopOverTheChildsLife) {
  testing::CapturedLog log;
  EngineSlot slot;
  EXPECT_FALSE(slot.isRunning());
  EXPECT_EQ(slot.lastExitReason(), "");
  slot.stop();  // nothing held: nothing happens

  auto p = sleeper();
  ASSERT_TRUE(p);
  slot.set(p);
  EXPECT_TRUE(slot.isRunning());
  EXPECT_EQ(slot.lastExitReason(), "");

  ::kill(p->pid(), SIGKILL);
  ASSERT_TRUE(p->waitExited(5s));
  EXPECT_FALSE(slot.isRunning());
  EXPECT_EQ(slot.lastExitReason(), "内核意外退出: signal: killed");

  slot.stop();
  EXPECT_EQ(slot.lastExitReason(), "");
}

TEST(EngineSlot, ANewChildStopsTheOneHeldBefore) {
  testing::CapturedLog log;
  EngineSlot slot;
  auto first = sleeper();
  auto second = sleeper();
  ASSERT_TRUE(first && second);
  slot.set(first);
  slot.set(second);
  EXPECT_FALSE(first->isRunning()) << "the replaced child was left running";
  EXPECT_TRUE(slot.isRunning());
  slot.stop();
  EXPECT_FALSE(second->isRunning());
  // The slot holds neither any more; their last holders go, which joins
  // the waiters, and they log after they report the exit.
  ASSERT_EQ(first.use_count(), 1);
  ASSERT_EQ(second.use_count(), 1);
  first.reset();
  second.reset();
  EXPECT_FALSE(log.contains("内核意外退出")) << "a stop is not a crash";
}

}  // namespace
}  // namespace korb
