// Runtime health on the proxy watch's ticks, with a scripted engine that
// offers probes and in-place reloads: the check schedule, the verdicts and
// their texts, reloads and their limit, the renewed allowance, and probes
// whose record was cleared while they ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/supervision/recovery_test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::WatchRig;

const RuntimeHealthResult kHealthy{true, true, false};

// A rig whose engine was applied and is running; offsets count from the
// apply.
struct HealthRig : WatchRig {
  HealthRig() : WatchRig(true) { EXPECT_TRUE(app->applyConfig()); }

  // Tick offsets at which a probe (or a reload) happened, up to `until`.
  std::vector<int64_t> probesUntil(int64_t until, std::vector<int64_t>* reloads = nullptr) {
    std::vector<int64_t> at;
    int probes = health->probes();
    int reloadCount = health->reloads();
    tickUntil(until, [&](int64_t offset) {
      if (health->probes() != probes) at.push_back(offset);
      if (reloads && health->reloads() != reloadCount) reloads->push_back(offset);
      probes = health->probes();
      reloadCount = health->reloads();
    });
    return at;
  }
};

TEST(RuntimeHealth, ChecksComeThirtySecondsAfterTheFirstRunningTickThenEveryMinute) {
  HealthRig rig;
  rig.app->StopProxy();
  rig.tickUntil(50);  // not wanted: nothing is scheduled
  EXPECT_EQ(rig.health->probes(), 0);

  // The owner starts it again.
  ASSERT_TRUE(rig.app->applyConfigWhenFree(nullptr));
  rig.s.clock.advance(3s);  // ticks need not line up with anything
  rig.mark();
  EXPECT_THAT(rig.probesUntil(200), ElementsAre(30, 90, 150));
  EXPECT_EQ(rig.status(), (EngineStatus{"running", ""}));
  EXPECT_EQ(rig.s.loggedCount("[Health] DNS与代理HTTPS验证通过"), 1);
}

TEST(RuntimeHealth, AnEngineWithoutProbesIsLeftAlone) {
  WatchRig rig(false);
  ASSERT_TRUE(rig.app->applyConfig());
  rig.app->setEngineStatus("starting", "x");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(rig.app->beginRuntimeHealthCheck(rig.now()), nullptr);
    rig.tick();
  }
  EXPECT_EQ(rig.status(), (EngineStatus{"starting", "x"}));
  EXPECT_FALSE(rig.s.logged("[Health]"));
}

TEST(RuntimeHealth, AFailedCheckSaysWhatFailed) {
  struct Case {
    RuntimeHealthResult result;
    std::string reason;
  };
  const Case cases[] = {
      {{false, true, false}, "DNS解析异常"},
      {{true, false, true}, "代理HTTPS连接异常"},
      {{false, false, true}, "DNS解析及代理HTTPS连接异常"},
  };
  for (const auto& c : cases) {
    HealthRig rig;
    rig.health->setResult(c.result);
    rig.tickUntil(30);
    ASSERT_EQ(rig.health->probes(), 1) << c.reason;
    EXPECT_EQ(rig.status(), (EngineStatus{"failed", c.reason + "；正在检查网络，保留现有代理策略"}));
    EXPECT_TRUE(rig.s.logged(strf("[Health] %s，连续失败1次，WAN对照可用=%t", c.reason, c.result.wan)));
    // Health failures never touch the engine process or the rules.
    EXPECT_TRUE(rig.s.proxy->IsEnabled());
    EXPECT_TRUE(rig.engine->IsRunning());
  }
}

TEST(RuntimeHealth, RepeatedFailuresReloadOnlyWithAWorkingInternet) {
  struct Case {
    std::string name;
    bool wan;
    std::string reloadError;
    std::vector<int64_t> reloadsAt;
    EngineStatus status;  // right after the third failed check
    std::string log;
  };
  const Case cases[] = {
      {"internet down too", false, "", {}, {"failed", "DNS解析异常；正在检查网络，保留现有代理策略"}, ""},
      {"reload succeeds",
       true,
       "",
       {150},
       {"starting", "已重载原配置，等待DNS及代理HTTPS验证"},
       "[Health] 第1/3次原配置重载完成，等待实际连通性验证"},
      {"reload fails",
       true,
       "mihomo: 403",
       {150},
       {"failed", "DNS解析异常；原配置重载失败，等待下一次检查"},
       "[Health] 第1/3次原配置重载失败"},
  };
  for (const auto& c : cases) {
    HealthRig rig;
    rig.health->setResult({false, true, c.wan});
    rig.health->failReloadWith(c.reloadError);
    std::vector<int64_t> reloads;
    EXPECT_THAT(rig.probesUntil(150, &reloads), ElementsAre(30, 90, 150)) << c.name;
    EXPECT_THAT(reloads, ElementsAreArray(c.reloadsAt)) << c.name;
    EXPECT_EQ(rig.status(), c.status) << c.name;
    for (int n = 1; n <= 3; ++n) {
      EXPECT_TRUE(rig.s.logged(strf("连续失败%d次，WAN对照可用=%t", static_cast<int64_t>(n), c.wan))) << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(rig.s.logged(c.log)) << c.name;
    }
  }
}

TEST(RuntimeHealth, APersistentFaultUsesThreeReloadsThenSaysSo) {
  HealthRig rig;
  rig.health->setResult({true, false, true});
  std::vector<int64_t> reloads;
  auto probes = rig.probesUntil(930, &reloads);
  // After each reload the next check waits 1, 2, then 3 minutes.
  EXPECT_THAT(reloads, ElementsAre(150, 330, 570));
  EXPECT_THAT(probes, ElementsAre(30, 90, 150, 210, 270, 330, 450, 510, 570, 750, 810, 870, 930));
  EXPECT_EQ(rig.status(), (EngineStatus{"failed", "代理HTTPS连接异常；自动恢复已达3次上限，请检查节点或网络"}));
  EXPECT_TRUE(rig.s.logged("[Health] 第3/3次原配置重载完成，等待实际连通性验证"));

  // Ten minutes of good health renew the allowance; the first healthy
  // check is logged once.
  rig.health->setResult(kHealthy);
  rig.mark();
  rig.probesUntil(660);
  EXPECT_EQ(rig.s.loggedCount("[Health] DNS与代理HTTPS验证通过"), 1);
  EXPECT_EQ(rig.status(), (EngineStatus{"running", ""}));
  rig.health->setResult({true, false, true});
  reloads.clear();
  rig.mark();
  rig.probesUntil(200, &reloads);
  EXPECT_EQ(reloads.size(), 1u);
}

TEST(RuntimeHealth, ShortOfTenHealthyMinutesTheLimitStays) {
  HealthRig rig;
  rig.health->setResult({true, false, true});
  rig.probesUntil(930);
  rig.health->setResult(kHealthy);
  rig.mark();
  rig.probesUntil(500);  // healthy checks for less than ten minutes
  rig.health->setResult({true, false, true});
  rig.mark();
  std::vector<int64_t> reloads;
  EXPECT_THAT(rig.probesUntil(300, &reloads), ElementsAre(20, 80, 140, 200, 260));
  EXPECT_TRUE(reloads.empty());
  EXPECT_EQ(rig.status().reason, "代理HTTPS连接异常；自动恢复已达3次上限，请检查节点或网络");
}

TEST(RuntimeHealth, AReloadHoldsTheApplyFlag) {
  HealthRig rig;
  rig.health->setResult({false, false, true});
  Status applyDuringReload;
  rig.health->duringReload([&](const CallContext&) { applyDuringReload = rig.app->applyConfig(); });
  rig.tickUntil(150);
  ASSERT_EQ(rig.health->reloads(), 1);
  ASSERT_FALSE(applyDuringReload.has_value());
  EXPECT_EQ(applyDuringReload.error().message(), App::kApplyQueued);
}

TEST(RuntimeHealth, NoCheckWhileTheServiceIsBusy) {
  HealthRig rig;
  rig.tickUntil(20);
  ASSERT_EQ(rig.health->probes(), 0);
  {
    // Never waits for the lock: an apply or a stop holds it.
    std::unique_lock busy(rig.app->lifecycleMu());
    std::atomic<bool> returned{false};
    std::shared_ptr<RuntimeHealthCheck> got;
    std::thread watch([&] {
      got = rig.app->beginRuntimeHealthCheck(rig.now() + 1h);
      returned = true;
    });
    EXPECT_TRUE(testing::waitUntil([&] { return returned.load(); }, 5s));
    busy.unlock();
    watch.join();
    EXPECT_EQ(got, nullptr);
  }
  {
    App::ReloadingFlag busy(*rig.app);
    EXPECT_EQ(rig.app->beginRuntimeHealthCheck(rig.now() + 1h), nullptr);
  }
  auto check = rig.app->beginRuntimeHealthCheck(rig.now() + 1h);
  ASSERT_NE(check, nullptr);
  // One check at a time.
  EXPECT_EQ(rig.app->beginRuntimeHealthCheck(rig.now() + 2h), nullptr);
}

TEST(RuntimeHealth, AClearedRecordCancelsTheProbeAndDropsItsResult) {
  struct Case {
    std::string name;
    std::function<void(WatchRig&)> clear;
    EngineStatus status;
  };
  const Case cases[] = {
      {"apply", [](WatchRig& r) { ASSERT_TRUE(r.app->applyConfig()); }, {"running", ""}},
      {"stop", [](WatchRig& r) { r.app->StopProxy(); }, {"stopped", ""}},
      {"crash",
       [](WatchRig& r) {
         r.engine->crash();
         r.app->maintainProxy(r.now(), 1024);
       },
       {"failed", "内核意外退出: signal: killed"}},
  };
  for (const auto& c : cases) {
    HealthRig rig;
    bool unlockedDuringProbe = false;
    rig.health->setResult({false, false, true});
    rig.health->duringProbe([&](const CallContext& ctx) {
      // No lock of the service is held while the probe runs.
      unlockedDuringProbe = !rig.app->reloading() && rig.app->lifecycleMu().try_lock();
      if (unlockedDuringProbe) rig.app->lifecycleMu().unlock();
      EXPECT_FALSE(ctx.done()) << c.name;
      c.clear(rig);
    });
    rig.tickUntil(30);
    ASSERT_EQ(rig.health->probes(), 1) << c.name;
    EXPECT_TRUE(unlockedDuringProbe) << c.name;
    EXPECT_TRUE(rig.health->lastProbeEnded()) << c.name << ": the probe was not cancelled";
    EXPECT_EQ(rig.status(), c.status) << c.name;
    EXPECT_FALSE(rig.s.logged("[Health]")) << c.name;

    // The record starts afresh: the next check is scheduled from scratch.
    rig.health->duringProbe({});
    rig.health->setResult(kHealthy);
    if (c.name == "stop") {
      ASSERT_TRUE(rig.app->applyConfigWhenFree(nullptr));
    }
    rig.mark();
    auto probes = rig.probesUntil(100);
    ASSERT_FALSE(probes.empty()) << c.name;
    EXPECT_GE(probes[0], 30) << c.name;
  }
}

}  // namespace
}  // namespace korb
