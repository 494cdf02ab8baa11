// Crash recovery on the proxy watch's ticks: detection, back-off, the limit
// of attempts, the memory gate, the renewed budget, rules rebuilt under a
// live engine, and what stops or holds recovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/supervision/recovery_test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::WatchRig;

const std::string kKilled = "内核意外退出: signal: killed";

TEST(CrashRecovery, ACrashIsSeenOnceRulesGoAndTheStatusSaysWhy) {
  struct Case {
    std::string name;
    std::string exitReason;
    std::string statusReason;  // the status reason before the crash
    std::string expected;
  };
  const Case cases[] = {
      {"the engine's exit text", kKilled, "", kKilled},
      {"else the status reason", "", "DNS解析异常；正在检查网络，保留现有代理策略",
       "DNS解析异常；正在检查网络，保留现有代理策略"},
      {"else a plain statement", "", "", "代理内核已退出"},
  };
  for (const auto& c : cases) {
    WatchRig rig(false);
    ASSERT_TRUE(rig.app->applyConfig()) << c.name;
    // Set after the apply and before the crash, because the second case expects this reason to be
    // carried over when the engine left no exit text.
    rig.app->setEngineStatus("running", c.statusReason);
    rig.engine->crash(c.exitReason);
    EXPECT_EQ(rig.app->coreExitReason(), c.expected) << c.name;
    rig.s.calls->clear();

    rig.tick();
    // The rules are withdrawn on the tick that sees the crash, with no start yet: the first wait
    // is 15 s, so the ticks at 0 and 10 s both fall inside it.
    EXPECT_THAT(rig.s.calls->calls(), ElementsAre("Disable")) << c.name;
    EXPECT_FALSE(rig.s.proxy->IsEnabled()) << c.name;
    EXPECT_EQ(rig.status(), (EngineStatus{"failed", c.expected})) << c.name;
    EXPECT_EQ(rig.s.loggedCount("[Recovery] " + c.expected + "; 已撤销透明代理规则"), 1) << c.name;

    rig.tick();  // still waiting: nothing new
    EXPECT_THAT(rig.s.calls->calls(), ElementsAre("Disable")) << c.name;
    EXPECT_EQ(rig.s.loggedCount("已撤销透明代理规则"), 1) << c.name;
  }
}

// Ticks are 10 s apart and the crash is noticed at offset 0, so a wait ends on the first tick at
// or after its due time: 15 s gives 20, then 20 + 30 = 50 and 50 + 60 = 110. A restart deferred
// for memory is looked at again 30 s later and uses up no attempt: with memory back from 60, the
// looks at 20 and 50 defer and the one at 80 starts the engine.
TEST(CrashRecovery, RestartSchedulesByMemoryAndFailures) {
  struct Case {
    std::string name;
    int64_t totalMB;  // 0: the router's total cannot be read
    int64_t freeBefore;
    int64_t freeFrom;  // from this offset on, 1024 MiB are free
    bool startsFail;
    std::vector<int64_t> attemptsAt;  // tick offsets after the crash tick
    int deferLines;
    std::string deferStatus;  // the status after the first deferral
  };
  const Case cases[] = {
      {"failing restarts back off 15, 30, 60 s", 512, 1024, 0, true, {20, 50, 110}, 0, ""},
      {"128 MB router with 30 MiB free", 128, 30, 60, false, {80}, 1, kKilled + "；可用内存不足 (30/32MiB)，等待恢复"},
      {"300 MB router needs 80 MiB", 300, 79, 110, false, {110}, 1, kKilled + "；可用内存不足 (79/80MiB)，等待恢复"},
      {"512 MB router needs 64 MiB", 512, 63, 30, false, {50}, 1, kKilled + "；可用内存不足 (63/64MiB)，等待恢复"},
      {"unknown total needs 40 MiB", 0, 39, 30, false, {50}, 1, kKilled + "；可用内存不足 (39/40MiB)，等待恢复"},
      {"just enough memory", 128, 32, 1000, false, {20}, 0, ""},
  };
  for (const auto& c : cases) {
    WatchRig rig(false, c.totalMB);
    if (c.totalMB == 0) rig.s.root.write("/proc/meminfo", "MemFree: 1 kB\n");
    ASSERT_TRUE(rig.app->applyConfig()) << c.name;
    // The failure is armed after the apply, whose own start has to succeed for there to be a
    // running engine to crash.
    if (c.startsFail) rig.engine->failStartWith("boom");
    rig.engine->crash();
    rig.mark();
    rig.freeMB = c.freeFrom == 0 ? 1024 : c.freeBefore;

    std::vector<int64_t> attempts;
    std::string deferStatus;
    // startCount() also goes up for a start that fails, so comparing it with the previous tick's
    // value catches attempts of both kinds.
    int starts = rig.engine->startCount();
    rig.tickUntil(600, [&](int64_t offset) {
      if (rig.engine->startCount() != starts) attempts.push_back(offset);
      starts = rig.engine->startCount();
      if (deferStatus.empty() && rig.s.logged("[Recovery] 暂缓重启")) deferStatus = rig.status().reason;
      // Sets the memory that the next tick, 10 s on, will see: with freeFrom 60 the change is made
      // after the tick at 50.
      rig.freeMB = offset + 10 >= c.freeFrom ? 1024 : c.freeBefore;
    });
    EXPECT_THAT(attempts, ElementsAreArray(c.attemptsAt)) << c.name;
    EXPECT_EQ(rig.s.loggedCount("[Recovery] 暂缓重启"), c.deferLines) << c.name;
    EXPECT_EQ(deferStatus, c.deferStatus) << c.name;
    for (size_t i = 0; i < c.attemptsAt.size(); ++i) {
      EXPECT_TRUE(rig.s.logged(strf("[Recovery] 第 %d/3 次尝试重启 Xray", static_cast<int64_t>(i + 1)))) << c.name;
    }
    if (c.startsFail) {
      EXPECT_EQ(rig.s.loggedCount("[Recovery] 重启失败: 启动 Xray 失败: boom"), 3) << c.name;
      EXPECT_EQ(rig.status(),
                (EngineStatus{"failed", "启动 Xray 失败: boom；自动恢复已达 3 次上限，请检查内存或手动启动"}))
          << c.name;
      EXPECT_FALSE(rig.s.logged("内核已恢复")) << c.name;
    } else {
      EXPECT_EQ(rig.status(), (EngineStatus{"running", ""})) << c.name;
      EXPECT_TRUE(rig.s.proxy->IsEnabled()) << c.name;
      EXPECT_EQ(rig.s.loggedCount("[Recovery] 内核已恢复；稳定运行 5 分钟后重置重试预算"), 1) << c.name;
    }
  }
}

// A restart whose file the engine refuses (with nothing older that runs)
// would get the same answer each time: one attempt, then recovery waits for
// an apply, and the status says why.
TEST(CrashRecovery, AFileTheEngineRefusesIsNotStartedAgain) {
  WatchRig rig(false);
  ASSERT_TRUE(rig.app->applyConfig());
  rig.engine->refuseFilesWith("xray 启动失败: Failed to start: main: failed to load config files");
  rig.engine->crash();
  rig.mark();
  // An ordinary failure would be tried again at 50 and 110; 600 s leaves room for both to show.
  rig.tickUntil(600);
  EXPECT_EQ(rig.engine->refusedStarts(), 1);
  EXPECT_EQ(rig.s.loggedCount("[Recovery] 第 "), 1);
  EXPECT_EQ(rig.s.loggedCount("[Recovery] 内核拒绝了当前配置，不再自动重启"), 1);
  EXPECT_EQ(rig.status(), (EngineStatus{"failed",
                                        "启动 Xray 失败: xray 启动失败: Failed to start: main: failed to load "
                                        "config files；内核拒绝了当前配置，自动恢复已停止，请修改后重新应用"}));

  // An apply brings a file of its own, and recovery its allowance back.
  rig.engine->refuseFilesWith("");
  EXPECT_TRUE(rig.app->applyConfig());
  EXPECT_EQ(rig.status().status, "running");
}

TEST(CrashRecovery, TheBudgetComesBackAfterFiveHealthyMinutes) {
  struct Case {
    std::string name;
    bool withHealth;
    bool probesPass;
    int64_t runFor;  // seconds between the restart and the next crash
    int crashesBefore;
    int64_t nextAttemptAt;
  };
  const Case cases[] = {
      {"a crash within five minutes waits 30 s", false, true, 200, 1, 30},
      {"the third crash waits 60 s", false, true, 60, 2, 60},
      {"five healthy minutes: 15 s again", false, true, 300, 1, 20},
      {"health probes passing count as healthy", true, true, 300, 1, 20},
      {"a live engine failing its probes is not healthy", true, false, 300, 1, 30},
  };
  for (const auto& c : cases) {
    WatchRig rig(c.withHealth);
    if (rig.health && !c.probesPass) rig.health->setResult({false, true, false});
    ASSERT_TRUE(rig.app->applyConfig()) << c.name;
    for (int i = 0; i < c.crashesBefore; ++i) {
      rig.engine->crash();
      int starts = rig.engine->startCount();
      while (rig.engine->startCount() == starts) rig.tick();
      ASSERT_TRUE(rig.engine->IsRunning()) << c.name;
      rig.mark();
      // The restart's tick came 10 s before mark(), so the last tick here, at runFor - 10, is
      // runFor seconds after it: for 300, the tick at 290 is the one that completes the five
      // minutes.
      rig.tickUntil(c.runFor - 10);
    }
    rig.engine->crash();
    rig.mark();
    // The bound of 200 s in the loop below makes a missing restart fail the comparison instead of
    // looping for ever.
    int starts = rig.engine->startCount();
    while (rig.engine->startCount() == starts && rig.at() < 200) rig.tick();
    // tick() moves the clock on by 10 s after its work, so the attempt's own offset is at() - 10.
    EXPECT_EQ(rig.at() - 10, c.nextAttemptAt) << c.name;
  }
}

TEST(CrashRecovery, AnApplyGivesExhaustedRecoveryAFreshAllowance) {
  WatchRig rig(false);
  ASSERT_TRUE(rig.app->applyConfig());
  rig.engine->failStartWith("boom");
  rig.engine->crash();
  rig.tickUntil(300);
  ASSERT_EQ(rig.s.loggedCount("次尝试重启"), 3);

  // Cleared before the apply, which starts the engine itself and would otherwise fail too.
  rig.engine->failStartWith("");
  ASSERT_TRUE(rig.app->applyConfig());
  rig.engine->crash();
  rig.mark();
  int starts = rig.engine->startCount();
  // 20 s covers the first wait of 15 s but not the second of 30 s, so a start here proves that the
  // back-off began anew as well.
  rig.tickUntil(20);
  EXPECT_EQ(rig.engine->startCount(), starts + 1);
  // One such line comes from the exhausted round and one from after the apply; a count carried
  // over would not print 1/3 again.
  EXPECT_EQ(rig.s.loggedCount("[Recovery] 第 1/3 次尝试重启 Xray"), 2);
}

TEST(CrashRecovery, StopDuringTheWaitEndsRecovery) {
  WatchRig rig(false);
  ASSERT_TRUE(rig.app->applyConfig());
  rig.engine->crash();
  rig.tick();
  ASSERT_EQ(rig.status().status, "failed");
  rig.s.calls->clear();

  rig.app->StopProxy();
  // The rules go before the engine is stopped, even though the tick had already withdrawn them,
  // and the status is still the failed one when Stop is called.
  EXPECT_THAT(rig.s.calls->calls(), ElementsAre("Disable", "Stop [failed " + kKilled + "]"));
  EXPECT_EQ(rig.status(), (EngineStatus{"stopped", ""}));
  int starts = rig.engine->startCount();
  rig.tickUntil(300);
  EXPECT_EQ(rig.engine->startCount(), starts);
  EXPECT_EQ(rig.status(), (EngineStatus{"stopped", ""}));
  EXPECT_FALSE(rig.s.logged("次尝试重启"));
}

TEST(CrashRecovery, AHeldApplyFlagMakesTheTickLookAtNothing) {
  WatchRig rig(false);
  ASSERT_TRUE(rig.app->applyConfig());
  rig.engine->crash();
  rig.s.calls->clear();
  {
    App::ReloadingFlag busy(*rig.app);
    ASSERT_TRUE(busy.taken());
    rig.tickUntil(60);
    EXPECT_TRUE(rig.s.calls->calls().empty());
    EXPECT_EQ(rig.status(), (EngineStatus{"running", ""}));
    EXPECT_FALSE(rig.s.logged("[Recovery]"));
  }
  // Skipped ticks lose nothing: the first one after the flag is released still finds the dead
  // engine.
  rig.tick();
  EXPECT_EQ(rig.status(), (EngineStatus{"failed", kKilled}));
}

TEST(CrashRecovery, RulesMissingUnderALiveEngineAreRebuilt) {
  for (const std::string enableError : {"", "nft: table busy"}) {
    WatchRig rig(false);
    ASSERT_TRUE(rig.app->applyConfig());
    rig.app->setEngineStatus("running", "");
    rig.s.proxy->Disable();  // removed behind the service's back
    rig.s.proxy->failEnableWith(enableError);
    rig.s.calls->clear();
    int starts = rig.engine->startCount();

    rig.tick();
    EXPECT_THAT(rig.s.calls->calls(), ElementsAre("Enable(1)")) << enableError;
    EXPECT_TRUE(rig.s.logged("[Proxy] 透明代理规则缺失，尝试重建")) << enableError;
    EXPECT_EQ(rig.s.logged("[Proxy] 重建失败: nft: table busy"), !enableError.empty());
    // A rebuild, even a failed one, neither changes the status nor restarts the engine.
    EXPECT_EQ(rig.status(), (EngineStatus{"running", ""})) << enableError;
    EXPECT_EQ(rig.engine->startCount(), starts) << enableError;
    // A failed rebuild is tried again on the next tick.
    rig.tick();
    // Once rebuilt, the rules are found in place on the second tick and Enable is not called
    // again.
    EXPECT_EQ(rig.s.calls->count("Enable(1)"), enableError.empty() ? 1u : 2u) << enableError;
  }
}

// Every tick the watch looks at the rules (a moment of nft on a router). An
// apply that meets that look waits for it; one that meets another reload
// is still refused at once.
TEST(CrashRecovery, AnApplyWaitsForTheWatchsLookButNotForAnotherReload) {
  WatchRig rig(false);
  ASSERT_TRUE(rig.app->applyConfig());
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // The hook runs on the watch's thread in the middle of its look and keeps it there until
  // released. The shared_future is captured by copy, so the hook has a handle of its own.
  rig.s.proxy->duringProbe([&, released] {
    entered.set_value();
    released.wait();
  });
  std::thread watch([&] { rig.tick(); });
  entered.get_future().wait();
  // A second run of the hook would call set_value() on a promise already satisfied, which throws,
  // so the apply must not meet it.
  rig.s.proxy->duringProbe(nullptr);
  EXPECT_FALSE(rig.app->reloading()) << "the node tests need not keep away from a look";
  // The release comes from a third thread because this one is about to block in applyConfig().
  // Released at once, the look might be over before the apply met it.
  std::thread nft([&] {
    std::this_thread::sleep_for(200ms);
    release.set_value();
  });
  auto applied = rig.app->applyConfig();
  EXPECT_TRUE(applied) << applied.error().message();
  nft.join();
  watch.join();
  EXPECT_FALSE(rig.s.logged("[Reload] 已有 reload 在执行"));

  App::ReloadingFlag busy(*rig.app);
  ASSERT_TRUE(busy.taken());
  const auto asked = std::chrono::steady_clock::now();
  applied = rig.app->applyConfig();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), App::kApplyQueued);
  // An elapsed time under the full allowance tells a refusal at once from one given after waiting
  // it out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, App::kReloadWaitForCheck) << "refused without waiting";
}

}  // namespace
}  // namespace korb
