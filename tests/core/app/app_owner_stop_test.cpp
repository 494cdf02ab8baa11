// The owner's stop is obeyed at once and holds: it ends a start in
// progress between two engine runs, and nothing the service starts on its
// own (a refresh that waited for its turn, a pending re-apply, the address
// watch, new geodata) starts the proxy again until the owner asks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_test_support.h"
#include "support/wait_until.h"

namespace korb::owner_stop {
namespace {

using namespace std::chrono_literals;
using testing::AppSandbox;

// A sandbox whose engine start is held until released or cancelled, with
// one node and one group.
AppSandbox& heldStarts(AppSandbox& s) {
  s.installEngineBinary();
  s.addNode("a");
  s.addGroup("g");
  s.kernel->holdStarts();
  s.kernel->honourCancel();
  return s;
}

// The stop ends a start in progress instead of waiting it out: the held
// start (10 s at most) is cancelled, the stop comes back long before, and
// the apply under way ends as cancelled.
TEST(OwnerStop, EndsAStartInProgress) {
  AppSandbox s;
  App& app = heldStarts(s).make();
  Status applied;
  std::thread apply([&] { applied = app.applyConfig(); });
  ASSERT_TRUE(s.kernel->waitStartEntered());

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.StopProxy());
  const auto took = std::chrono::steady_clock::now() - began;
  apply.join();
  // Held starts end by themselves after 10 s: well under that, the stop
  // did not wait for one.
  EXPECT_LT(took, 8s);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), kStartCancelled);
  EXPECT_EQ(app.engineStatus(), (EngineStatus{kEngineStopped, ""}));
  EXPECT_FALSE(app.proxyWanted());
  EXPECT_EQ(s.kernel->startCount(), 1);
}

// The owner's change that replaces what a start works on (the LAN proxy
// switched off, another engine) cancels it and applies next; the proxy is
// still wanted.
TEST(OwnerStop, AChangeCancelsTheStartItReplaces) {
  AppSandbox s;
  App& app = heldStarts(s).make();
  Status applied;
  std::thread apply([&] { applied = app.applyConfig(); });
  ASSERT_TRUE(s.kernel->waitStartEntered());
  app.cancelStartInProgress();
  apply.join();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), kStartCancelled);
  EXPECT_TRUE(app.proxyWanted());

  // Nothing is cancelled ahead: the next apply starts as usual.
  s.kernel->release();
  EXPECT_TRUE(app.applyConfig());
  EXPECT_EQ(app.engineStatus().status, kEngineRunning);
}

// Every apply the service makes on its own looks, once its turn has come,
// whether the owner still wants the proxy: stopped meanwhile, it starts
// nothing. An owner's own reload does start it.
TEST(OwnerStop, HoldsAgainstTheServicesOwnApplies) {
  struct Case {
    const char* what;
    std::function<Status(App&)> apply;
  } cases[] = {
      {"an apply of the service's own", [](App& app) { return app.applyConfig(); }},
      {"a subscription refresh's", [](App& app) { return app.applyServiceConfigWhenFree(nullptr); }},
  };
  for (const auto& c : cases) {
    AppSandbox s;
    s.installEngineBinary();
    s.addNode("a");
    s.addGroup("g");
    App& app = s.make();
    ASSERT_TRUE(app.applyConfig()) << c.what;
    ASSERT_TRUE(app.StopProxy()) << c.what;
    const int starts = s.kernel->startCount();
    Status applied = c.apply(app);
    ASSERT_FALSE(applied) << c.what;
    EXPECT_NE(applied.error().find<ApplySkipped>(), nullptr) << c.what;
    EXPECT_EQ(s.kernel->startCount(), starts) << c.what;
    EXPECT_FALSE(s.kernel->IsRunning()) << c.what;
    EXPECT_EQ(app.engineStatus().status, kEngineStopped) << c.what;

    EXPECT_TRUE(app.applyConfigWhenFree(nullptr)) << c.what;
    EXPECT_EQ(s.kernel->startCount(), starts + 1) << c.what;
    EXPECT_TRUE(app.proxyWanted()) << c.what;
  }
}

// A refresh waits for its turn behind a start; the owner stops the proxy
// meanwhile. The start ends as cancelled, the refresh's apply then finds
// the proxy stopped, and nothing runs afterwards.
TEST(OwnerStop, HoldsAgainstARefreshThatWaitedForItsTurn) {
  AppSandbox s;
  s.ownerApplyWait = 30s;
  App& app = heldStarts(s).make();
  Status first, refresh;
  std::thread apply([&] { first = app.applyConfigWhenFree(nullptr); });
  ASSERT_TRUE(s.kernel->waitStartEntered());
  std::atomic<bool> refreshDone{false};
  std::thread refresher([&] {
    refresh = app.applyServiceConfigWhenFree(nullptr);
    refreshDone = true;
  });
  ASSERT_TRUE(app.StopProxy());
  apply.join();
  refresher.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), kStartCancelled);
  ASSERT_FALSE(refresh);
  EXPECT_NE(refresh.error().find<ApplySkipped>(), nullptr) << refresh.error().message();
  EXPECT_EQ(s.kernel->startCount(), 1);
  EXPECT_FALSE(s.kernel->IsRunning());
  EXPECT_EQ(app.engineStatus().status, kEngineStopped);
  EXPECT_FALSE(app.proxyWanted());
}

// What the service alone left pending does not start a stopped proxy; what
// the owner left pending (a reload that waited in vain) does.
TEST(OwnerStop, APendingReapplyRunsOnlyForTheOwner) {
  for (const bool byOwner : {false, true}) {
    AppSandbox s;
    s.ownerApplyWait = 100ms;
    s.installEngineBinary();
    s.addNode("a");
    s.addGroup("g");
    App& app = s.make();
    ASSERT_TRUE(app.applyConfig()) << byOwner;
    ASSERT_TRUE(app.StopProxy()) << byOwner;
    const int starts = s.kernel->startCount();
    {
      App::ReloadingFlag busy(app);
      ASSERT_TRUE(busy.taken());
      Status turnedAway = byOwner ? app.applyConfigWhenFree(nullptr) : app.applyServiceConfigWhenFree(nullptr);
      ASSERT_FALSE(turnedAway) << byOwner;
      EXPECT_EQ(turnedAway.error().message(), App::kApplyQueued) << byOwner;
    }
    const int expected = starts + (byOwner ? 1 : 0);
    EXPECT_TRUE(testing::waitUntil([&] { return !app.reloading() && s.kernel->startCount() == expected; }, 5s))
        << byOwner;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.kernel->startCount(), expected) << byOwner;
    EXPECT_EQ(s.kernel->IsRunning(), byOwner) << byOwner;
    EXPECT_EQ(app.proxyWanted(), byOwner) << byOwner;
  }
}

}  // namespace
}  // namespace korb::owner_stop
