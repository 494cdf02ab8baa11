// The supervision steps of the proxy watch against the user's operations on
// real threads (this folder also runs under ThreadSanitizer): an apply
// racing a health probe, a stop racing a recovery restart, and shut-down
// during a probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/supervision/recovery_test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::WatchRig;

using Steady = std::chrono::steady_clock;

TEST(RecoveryRace, AnApplyNeverWaitsForAHealthProbeAndItsResultIsDropped) {
  std::mt19937 rng(11);
  for (int run = 0; run < 30; ++run) {
    WatchRig rig(true);
    ASSERT_TRUE(rig.app->applyConfig()) << run;
    rig.tickUntil(20);  // the first check is due at 30
    rig.health->blockProbes();
    rig.health->setResult({false, false, true});
    const MonoTime due = rig.now();

    Steady::duration watchTook{};
    std::thread watch([&] {
      auto t0 = Steady::now();
      rig.app->maintainRuntimeHealth(due);
      watchTook = Steady::now() - t0;
    });
    if (run % 2 == 0) {
      ASSERT_TRUE(rig.health->waitProbeEntered()) << run;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
    auto t0 = Steady::now();
    auto applied = rig.app->applyConfig();
    auto applyTook = Steady::now() - t0;
    watch.join();

    EXPECT_TRUE(applied.has_value()) << run;
    EXPECT_LT(applyTook, 2s) << run;
    EXPECT_LT(watchTook, 3s) << run << ": the probe was not cancelled";
    EXPECT_EQ(rig.status(), (EngineStatus{"running", ""})) << run;
    EXPECT_FALSE(rig.s.logged("[Health]")) << run;
  }
}

TEST(RecoveryRace, AStopDuringARecoveryRestartWinsAtAnyMoment) {
  std::mt19937 rng(5);
  for (int run = 0; run < 30; ++run) {
    WatchRig rig(false);
    ASSERT_TRUE(rig.app->applyConfig()) << run;
    rig.engine->crash();
    rig.tickUntil(10);  // crash seen; the restart is due at 20
    rig.engine->holdStarts();
    const MonoTime due = rig.now();

    std::thread watch([&] { rig.app->maintainProxy(due, 1024); });
    if (run % 2 == 0) {
      ASSERT_TRUE(rig.engine->waitStartEntered()) << run;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
    std::thread stopper([&] { rig.app->StopProxy(); });
    testing::waitUntil([&] { return !rig.app->proxyWanted(); }, 5s);
    EXPECT_FALSE(rig.app->proxyWanted()) << run;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    rig.engine->release();
    watch.join();
    stopper.join();

    if (run % 2 == 0) {
      EXPECT_TRUE(rig.s.logged("[Recovery] 重启失败: 代理启动已取消")) << run;
    }
    EXPECT_FALSE(rig.engine->IsRunning()) << run;
    EXPECT_FALSE(rig.s.proxy->IsEnabled()) << run;
    EXPECT_EQ(rig.status(), (EngineStatus{"stopped", ""})) << run;
    // Nothing is left to recover.
    const int starts = rig.engine->startCount();
    rig.tickUntil(300);
    EXPECT_EQ(rig.engine->startCount(), starts) << run;
    EXPECT_EQ(rig.status(), (EngineStatus{"stopped", ""})) << run;
  }
}

TEST(RecoveryRace, ShutDownDuringAProbeEndsItAtOnce) {
  for (int run = 0; run < 10; ++run) {
    WatchRig rig(true);
    ASSERT_TRUE(rig.app->applyConfig()) << run;
    rig.tickUntil(20);
    rig.health->blockProbes();
    const MonoTime due = rig.now();
    std::thread watch([&] { rig.app->maintainRuntimeHealth(due); });
    ASSERT_TRUE(rig.health->waitProbeEntered()) << run;

    auto t0 = Steady::now();
    rig.app->stopServices();
    watch.join();
    // A blocked probe would hold the stop for good; the margin is for two
    // busy cores under TSan.
    EXPECT_LT(Steady::now() - t0, 20s) << run;
    EXPECT_TRUE(rig.health->lastProbeEnded()) << run;
    EXPECT_EQ(rig.status(), (EngineStatus{"stopped", ""})) << run;
    EXPECT_FALSE(rig.engine->IsRunning()) << run;
  }
}

}  // namespace
}  // namespace korb
