// The owner's stop is obeyed at once and holds: it ends a start in
// progress between two engine runs, and nothing the service starts on its
// own (a refresh that waited for its turn, a pending re-apply, the address
// watch, new geodata) starts the proxy again until the owner asks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "support/wait_until.h"

namespace korb::owner_stop {
namespace {

using namespace std::chrono_literals;
using testing::AppSandbox;

// A sandbox with its engine, one node and one group.
AppSandbox& oneNode(AppSandbox& s) {
  s.installEngineBinary();
  s.addNode("a");
  s.addGroup("g");
  return s;
}

// That, with an engine start held until released or cancelled.
AppSandbox& heldStarts(AppSandbox& s) {
  oneNode(s);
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
    App& app = oneNode(s).make();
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
    App& app = oneNode(s).make();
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

// Reloads that wait behind a start when the owner stops: the stop ends that
// start and answers within seconds, not after the waiting reloads' starts;
// each of those, having arrived before the stop, is turned away when its
// turn comes, and no engine run begins after the stop. A reload that
// arrives after the stop starts the proxy as ever.
TEST(OwnerStop, ChangesThatArrivedBeforeItNeverStartTheProxyAfterIt) {
  for (const int waiting : {2, 8}) {
    AppSandbox s;
    s.ownerApplyWait = 30s;
    App& app = heldStarts(s).make();
    Status first;
    std::thread held([&] { first = app.applyConfigWhenFree(nullptr); });
    ASSERT_TRUE(s.kernel->waitStartEntered()) << waiting;
    std::vector<Status> reloads(waiting);
    std::vector<std::thread> owners;
    for (int i = 0; i < waiting; ++i) owners.emplace_back([&, i] { reloads[i] = app.applyConfigWhenFree(nullptr); });
    std::this_thread::sleep_for(300ms);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(app.StopProxy()) << waiting;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << waiting;
    const int startsAtStop = s.kernel->startCount();
    // The waiting reloads now take their turns and give them back.
    s.kernel->release();
    held.join();
    for (auto& t : owners) t.join();
    ASSERT_FALSE(first) << waiting;
    EXPECT_EQ(first.error().message(), kStartCancelled) << waiting;
    for (const Status& r : reloads) {
      ASSERT_FALSE(r) << waiting;
      EXPECT_EQ(r.error().message(), App::kStoppedSinceText) << waiting;
      EXPECT_NE(r.error().find<ApplyTurnedAway>(), nullptr) << waiting;
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.kernel->startCount(), startsAtStop) << waiting;
    EXPECT_FALSE(s.kernel->IsRunning()) << waiting;
    EXPECT_FALSE(app.proxyWanted()) << waiting;
    EXPECT_EQ(app.engineStatus().status, kEngineStopped) << waiting;

    EXPECT_TRUE(app.applyConfigWhenFree(nullptr)) << waiting;
    EXPECT_TRUE(s.kernel->IsRunning()) << waiting;
  }
}

// An owner's reload whose wait ran out after the owner stopped, though it
// arrived before the stop, is not left pending for later.
TEST(OwnerStop, APendingReloadFromBeforeTheStopIsDropped) {
  AppSandbox s;
  s.ownerApplyWait = 1s;
  App& app = oneNode(s).make();
  ASSERT_TRUE(app.applyConfig());
  const int starts = s.kernel->startCount();
  std::optional<App::ReloadingFlag> busy(std::in_place, app);
  ASSERT_TRUE(busy->taken());
  Status reload;
  std::thread owner([&] { reload = app.applyConfigWhenFree(nullptr); });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(app.StopProxy());
  owner.join();
  ASSERT_FALSE(reload);
  busy.reset();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(app.reloading());
  EXPECT_EQ(s.kernel->startCount(), starts);
  EXPECT_FALSE(s.kernel->IsRunning());
  EXPECT_FALSE(app.proxyWanted());
}

// An owner's engine switch cancels a start in progress only once it is
// sure to replace it: refused, waiting in vain, or left by its client, it
// leaves the start alone, which then runs; sure to apply (another engine,
// installed), it cancels the start and is made next.
TEST(OwnerStop, ASwitchCancelsAStartOnlyWhenSureToReplaceIt) {
  struct Case {
    const char* what;
    std::string engine;
    bool install;
    bool installMihomo;
    bool clientLeaves;
    bool cancels;
  } cases[] = {
      {"an engine not installed, no install asked", "mihomo", false, false, false, false},
      {"an install whose turn does not come", "mihomo", true, false, false, false},
      {"a client that leaves", "mihomo", true, false, true, false},
      {"the running engine", "xray", false, false, false, false},
      {"another engine, installed", "mihomo", false, true, false, true},
  };
  for (const Case& c : cases) {
    AppSandbox s;
    s.ownerApplyWait = 1s;
    if (c.installMihomo) s.root.write("/usr/bin/mihomo", "#!/bin/sh\n", 0755);
    App& app = heldStarts(s).make();
    Status first;
    std::thread held([&] { first = app.applyConfigWhenFree(nullptr); });
    ASSERT_TRUE(s.kernel->waitStartEntered()) << c.what;
    StopSignal client;
    std::thread leaves;
    if (c.clientLeaves) {
      leaves = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        client.stop();
      });
    }
    Status switched;
    std::thread owner([&] { switched = app.SwitchEngine(c.engine, c.install, &client); });
    if (!c.cancels) {
      // Whatever the switch did meanwhile, the start goes on until let go.
      std::this_thread::sleep_for(1500ms);
      s.kernel->release();
    }
    held.join();
    owner.join();
    if (leaves.joinable()) leaves.join();
    if (c.cancels) {
      ASSERT_FALSE(first) << c.what;
      EXPECT_EQ(first.error().message(), kStartCancelled) << c.what;
      EXPECT_EQ(s.cfg.get()->proxyEngine, "clash") << c.what;
      continue;
    }
    EXPECT_TRUE(first) << c.what << ": " << (first ? "" : first.error().message());
    EXPECT_TRUE(s.kernel->IsRunning()) << c.what;
    EXPECT_EQ(app.engineStatus().status, kEngineRunning) << c.what;
    EXPECT_EQ(s.cfg.get()->proxyEngine, "xray") << c.what;
    if (c.engine != "xray") {
      EXPECT_FALSE(switched) << c.what;
    }
  }
}

}  // namespace
}  // namespace korb::owner_stop
