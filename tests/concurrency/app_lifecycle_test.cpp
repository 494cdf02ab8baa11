// Shut-down racing the first apply, and applies racing each other, on real
// threads (this folder also runs under ThreadSanitizer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/app/app_test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::AppSandbox;
using ::testing::ElementsAre;

TEST(AppLifecycle, StopDuringASlowStartWaitsForItAndCancelsIt) {
  for (int run = 0; run < 20; ++run) {
    AppSandbox s;
    s.installEngineBinary();
    s.addNode("a");
    s.kernel->holdStarts();
    App& app = s.make();

    std::thread appTask([&] { app.startServices(); });
    ASSERT_TRUE(s.kernel->waitStartEntered()) << run;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      app.stopServices();
      stopped = true;
    });
    // The stop clears the wish for a proxy at once, then waits for the start.
    testing::waitUntil([&] { return !app.proxyWanted(); }, 30s);
    EXPECT_FALSE(app.proxyWanted()) << run;
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(stopped.load()) << run;

    s.kernel->release();
    appTask.join();
    stopper.join();

    EXPECT_TRUE(s.logged("⚠ 应用配置失败: 代理启动已取消")) << run;
    EXPECT_EQ(app.engineStatus(), (EngineStatus{"stopped", ""})) << run;
    EXPECT_FALSE(s.kernel->IsRunning()) << run;
    EXPECT_THAT(s.calls->calls(),
                ElementsAre("SetHTTPProxy(none) [starting]", "Stop [starting]", "StartWithRetry [starting]",
                            "Stop [starting]", "Disable", "Stop [starting]"))
        << run;
    // No loop was started after shut-down had begun.
    EXPECT_FALSE(s.logged("========== 启动完成 ==========")) << run;
    EXPECT_TRUE(s.logged("所有服务已停止")) << run;
  }
}

TEST(AppLifecycle, ShutDownCutsAnEngineStartShort) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  s.kernel->holdStarts();  // an engine that never gets ready
  s.kernel->honourCancel();
  App& app = s.make();
  std::thread appTask([&] { app.startServices(); });
  ASSERT_TRUE(s.kernel->waitStartEntered());

  auto before = std::chrono::steady_clock::now();
  app.stopServices();
  // Never ready, the start would hold the stop for good; the margin is for
  // two busy cores under TSan.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  appTask.join();
  EXPECT_TRUE(s.logged("⚠ 应用配置失败: 代理启动已取消"));
  EXPECT_EQ(app.engineStatus(), (EngineStatus{"stopped", ""}));
  EXPECT_FALSE(s.proxy->IsEnabled());
  EXPECT_FALSE(s.kernel->IsRunning());
  auto calls = s.calls->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "Disable");
  EXPECT_EQ(calls.back().rfind("Stop", 0), 0u);
  // The rules go once: by the stop, not also by the apply it cut short.
  EXPECT_EQ(s.calls->count("Disable"), 1u) << ::testing::PrintToString(calls);
  s.kernel->release();
}

TEST(AppLifecycle, StopAtAnyMomentOfStartUpLeavesNothingRunning) {
  std::mt19937 rng(7);
  for (int run = 0; run < 20; ++run) {
    AppSandbox s;
    s.installEngineBinary();
    s.addNode("a");
    App& app = s.make(1ms);
    std::thread appTask([&] { app.Run(); });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    auto before = std::chrono::steady_clock::now();
    app.stopServices();
    // The margin is for two cores under TSan.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << run;
    appTask.join();
    EXPECT_FALSE(s.kernel->IsRunning()) << run;
    EXPECT_FALSE(s.proxy->IsEnabled()) << run;
    EXPECT_EQ(app.engineStatus().status, "stopped") << run;
    // The last word on the engine and the rules is the stop's.
    auto calls = s.calls->calls();
    ASSERT_GE(calls.size(), 2u) << run;
    EXPECT_EQ(calls[calls.size() - 2], "Disable") << run;
    EXPECT_EQ(calls.back().rfind("Stop", 0), 0u) << run;
  }
}

TEST(AppLifecycle, ConcurrentAppliesNeverOverlapInTheEngine) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  s.addGroup("g");
  App& app = s.make();
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)app.engineStatus();
      (void)app.kernel()->IsRunning();
      (void)app.reloading();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = app.applyConfig();
        if (r) {
          ++ok;
        } else if (r.error().find<ApplyTurnedAway>()) {
          ++busy;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  // What was turned away follows the last apply, on the apply thread; it
  // may be handed over and not begun yet. An owner's apply waits for the
  // one under way and then runs on that thread behind whatever was handed
  // to it: once it is back, nothing is left to come.
  ASSERT_TRUE(app.applyConfigWhenFree(nullptr));
  done = true;
  reader.join();
  EXPECT_EQ(ok + busy, 100);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(ok.load(), 1);
  // An apply that started after a refusal covers it: follow-ups are at
  // most one per refusal, and none when such an apply came anyway.
  const int followed = s.loggedCount("[Reload] 应用此前等待的配置");
  EXPECT_LE(followed, busy.load());
  const int applies = ok.load() + followed + 1;  // with the owner's
  EXPECT_EQ(s.kernel->startCount(), applies);
  // Every apply made its calls as one block, in order.
  auto calls = s.calls->calls();
  ASSERT_EQ(calls.size(), 4u * static_cast<size_t>(applies));
  for (size_t i = 0; i < calls.size(); i += 4) {
    EXPECT_EQ(calls[i].rfind("SetHTTPProxy", 0), 0u);
    EXPECT_EQ(calls[i + 1].rfind("Stop", 0), 0u);
    EXPECT_EQ(calls[i + 2].rfind("StartWithRetry", 0), 0u);
    EXPECT_EQ(calls[i + 3], "Enable(1)");
  }
  EXPECT_EQ(app.engineStatus(), (EngineStatus{"running", ""}));
}

}  // namespace
}  // namespace korb
