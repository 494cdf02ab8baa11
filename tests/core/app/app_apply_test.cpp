// The apply pipeline against a scripted engine and firewall: the calls and
// their order, the engine status at each call, the failures, the busy flag
// and the per-group policy map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/app/app_test_support.h"
#include "core/app/apply_snapshot.h"
#include "core/policy/builtin_policies.h"
#include "support/store_edits.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::AppSandbox;
using ::testing::ElementsAre;

TEST(ApplyConfig, StartsTheEngineThenInstallsTheRules) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a", true);
  s.addNode("b");
  s.addGroup("g1");
  App& app = s.make();
  app.loadLocalPolicy();

  ASSERT_TRUE(app.applyConfig());
  EXPECT_THAT(s.calls->calls(), ElementsAre("SetHTTPProxy(none) [starting]", "Stop [starting]",
                                            "StartWithRetry [starting]", "Enable(1)"));
  EXPECT_EQ(app.engineStatus(), (EngineStatus{"running", ""}));
  EXPECT_TRUE(app.proxyWanted());
  auto args = s.kernel->lastStart();
  EXPECT_EQ(args.nodes, 2u);
  EXPECT_EQ(args.policyName, "智能分流");
  EXPECT_TRUE(s.logged("✓ 配置已应用: 2个节点, 策略=智能分流, 1个设备组"));
}

// Applies asked for from any thread (the web API's workers, the loops, an
// engine switch) run on the App's one apply thread, and the caller gets the
// result.
TEST(ApplyConfig, EveryApplyRunsOnTheAppsOneThread) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a", true);
  s.addGroup("g1");
  App& app = s.make();
  app.loadLocalPolicy();

  ASSERT_TRUE(app.applyConfig());
  std::set<std::thread::id> callers = {std::this_thread::get_id()};
  for (int i = 0; i < 3; ++i) {
    std::thread t([&] { EXPECT_TRUE(app.applyConfig()); });
    callers.insert(t.get_id());
    t.join();
  }
  s.kernel->failStartWith("boom");
  std::thread failing([&] {
    auto st = app.applyConfig();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "启动 Xray 失败: boom");
  });
  callers.insert(failing.get_id());
  failing.join();

  const auto threads = s.kernel->startThreads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_FALSE(callers.contains(*threads.begin()));
  EXPECT_EQ(s.kernel->startCount(), 5);
}

// An engine that runs without every exit it was asked for says so in the
// status, not only in its log.
TEST(ApplyConfig, RunningStatusCarriesTheEnginesNotice) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a", true);
  s.addGroup("g1");
  s.kernel->setStartNotice("出口不可用: 默认出口 proxy-1 不可用（端口无效: 0），改用 block（阻断）");
  App& app = s.make();
  app.loadLocalPolicy();
  ASSERT_TRUE(app.applyConfig());
  EXPECT_EQ(app.engineStatus(),
            (EngineStatus{"running", "出口不可用: 默认出口 proxy-1 不可用（端口无效: 0），改用 block（阻断）"}));

  s.kernel->setStartNotice("");
  ASSERT_TRUE(app.applyConfig());
  EXPECT_EQ(app.engineStatus(), (EngineStatus{"running", ""}));
}

TEST(ApplyConfig, MissingEngineBinaryShowsTheInstallWhileStarting) {
  AppSandbox s;  // no /usr/bin/xray under the root
  s.addNode("a");
  s.addGroup("g");
  HttpProxy hp;
  hp.enabled = true;
  hp.port = 8118;
  testing::edit(*s.store, &StoreEdit::SetHttpProxy, hp);
  App& app = s.make();
  ASSERT_TRUE(app.applyConfig());
  EXPECT_THAT(s.calls->calls(), ElementsAre("SetHTTPProxy(8118) [updating 安装 Xray]", "Stop [updating 安装 Xray]",
                                            "StartWithRetry [updating 安装 Xray]", "Enable(1)"));
  EXPECT_EQ(app.engineStatus().status, "running");
}

TEST(ApplyConfig, WithoutPolicyUsesTheEmptyOne) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  App& app = s.make();  // no loadLocalPolicy: no active policy
  ASSERT_TRUE(app.applyConfig());
  EXPECT_EQ(s.kernel->lastStart().policyName, "空策略");
  EXPECT_EQ(s.kernel->lastStart().policyId, 0);
  EXPECT_TRUE(s.logged("⚠ 无策略，使用空规则配置"));
}

TEST(ApplyConfig, FailuresLeaveNoRulesAndSayWhy) {
  struct Case {
    const char* name;
    std::string engineError, firewallError;
    std::string error, status, reason;
    std::vector<std::string> calls;
  } cases[] = {
      {"engine",
       "端口被占用",
       "",
       "启动 Xray 失败: 端口被占用",
       "failed",
       "端口被占用",
       {"SetHTTPProxy(none) [starting]", "Stop [starting]", "StartWithRetry [starting]", "Disable", "Stop [starting]"}},
      {"firewall",
       "",
       "nft 失败",
       "启用透明代理失败: nft 失败",
       "failed",
       "透明代理启用失败: nft 失败",
       {"SetHTTPProxy(none) [starting]", "Stop [starting]", "StartWithRetry [starting]", "Enable(1)", "Disable",
        "Stop [starting]"}},
  };
  for (const auto& c : cases) {
    AppSandbox s;
    s.installEngineBinary();
    s.addNode("a");
    s.addGroup("g");
    if (!c.engineError.empty()) s.kernel->failStartWith(c.engineError);
    if (!c.firewallError.empty()) s.proxy->failEnableWith(c.firewallError);
    App& app = s.make();
    app.loadLocalPolicy();
    auto r = app.applyConfig();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(app.engineStatus(), (EngineStatus{c.status, c.reason})) << c.name;
    EXPECT_EQ(s.calls->calls(), c.calls) << c.name;
    // The proxy stays wanted: crash recovery retries on its own schedule.
    EXPECT_TRUE(app.proxyWanted()) << c.name;
    EXPECT_FALSE(s.kernel->IsRunning()) << c.name;
  }
}

TEST(ApplyConfig, EmptyStoreStopsEverythingAndSucceeds) {
  AppSandbox s;
  App& app = s.make();
  ASSERT_TRUE(app.applyConfig());
  EXPECT_THAT(s.calls->calls(), ElementsAre("Disable", "Stop [stopped]"));
  EXPECT_EQ(app.engineStatus(), (EngineStatus{"stopped", "无代理节点"}));
  EXPECT_FALSE(app.proxyWanted());
  EXPECT_TRUE(s.logged("⚠ 没有配置代理节点，跳过启动代理内核"));
}

TEST(ApplyConfig, SubscriptionGroupsFailWithoutTouchingTheEngine) {
  AppSandbox s;
  s.addNode("a");
  SubSource src;
  src.name = "机场";
  int32_t srcId = testing::edit(*s.store, &StoreEdit::AddSubSource, src);
  struct Case {
    int32_t source;
    std::string reason;
  } cases[] = {
      {srcId + 7, "设备组「客厅」引用的订阅链接不存在"},
      {srcId, "订阅链接「机场」当前没有检测可用的节点"},
  };
  for (const auto& c : cases) {
    AppSandbox t;
    t.addNode("a");
    testing::edit(*t.store, &StoreEdit::AddSubSource, src);
    t.addGroup("客厅", 0, c.source);
    App& app = t.make();
    auto r = app.applyConfig();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.reason);
    EXPECT_EQ(app.engineStatus(), (EngineStatus{"failed", c.reason}));
    EXPECT_TRUE(t.calls->calls().empty());
  }
}

// A second apply is turned away at once, but not lost: what it meant to
// apply (here a LAN proxy saved meanwhile) reaches the engine as soon as
// the first one ends, in one more start.
TEST(ApplyConfig, ASecondCallerIsTurnedAwayAtOnceAndAppliedAfterTheFirst) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  s.addGroup("g");
  s.kernel->holdStarts();
  App& app = s.make();
  Status first;
  std::thread t([&] { first = app.applyConfig(); });
  ASSERT_TRUE(s.kernel->waitStartEntered());
  HttpProxy lan;
  lan.enabled = true;
  lan.port = 18080;
  testing::edit(*s.store, &StoreEdit::SetHttpProxy, lan);

  auto before = std::chrono::steady_clock::now();
  auto second = app.applyConfig();
  // The first apply is held: the second does not wait for it. The margin is
  // for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), App::kApplyQueued);
  EXPECT_NE(second.error().find<ApplyTurnedAway>(), nullptr);
  EXPECT_TRUE(s.logged("[Reload] 已有 reload 在执行，本次应用将在其完成后进行"));

  s.kernel->release();
  t.join();
  EXPECT_TRUE(first);
  ASSERT_TRUE(testing::waitUntil([&] { return s.kernel->startCount() == 2 && !app.reloading(); }, 5s));
  EXPECT_THAT(s.calls->calls(), ElementsAre("SetHTTPProxy(none) [starting]", "Stop [starting]",
                                            "StartWithRetry [starting]", "Enable(1)", "SetHTTPProxy(18080) [starting]",
                                            "Stop [starting]", "StartWithRetry [starting]", "Enable(1)"));
  EXPECT_EQ(app.engineStatus(), (EngineStatus{"running", ""}));
  // Nothing more is pending.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.kernel->startCount(), 2);
}

// Applies turned away while one runs make one more apply, not one each; an
// apply that starts after them has read what they meant, so none follows
// it; and a stop of the proxy leaves nothing pending.
TEST(ApplyConfig, WhatIsPendingRunsOnceAndAStopDropsIt) {
  struct Case {
    const char* what;
    int turnedAway;
    // After the turned-away applies, before the one under way ends.
    std::function<void(App&)> meanwhile;
    int starts;  // with the one under way
    const char* status;
  } cases[] = {
      {"one turned away", 1, nullptr, 2, "running"},
      {"three turned away", 3, nullptr, 2, "running"},
      {"the proxy stopped", 2, [](App& app) { app.StopProxy(); }, 1, "stopped"},
  };
  for (const auto& c : cases) {
    AppSandbox s;
    s.installEngineBinary();
    s.addNode("a");
    s.addGroup("g");
    s.kernel->holdStarts();
    App& app = s.make();
    std::thread t([&] { (void)app.applyConfig(); });
    ASSERT_TRUE(s.kernel->waitStartEntered()) << c.what;
    for (int i = 0; i < c.turnedAway; ++i) EXPECT_FALSE(app.applyConfig()) << c.what;
    std::thread other;
    if (c.meanwhile) {
      other = std::thread([&] { c.meanwhile(app); });
      // The stop waits for the apply under way.
      ASSERT_TRUE(testing::waitUntil([&] { return !app.proxyWanted(); }, 5s)) << c.what;
    }
    s.kernel->release();
    t.join();
    if (other.joinable()) other.join();
    EXPECT_TRUE(testing::waitUntil([&] { return s.kernel->startCount() == c.starts && !app.reloading(); }, 5s))
        << c.what << ": " << s.kernel->startCount();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.kernel->startCount(), c.starts) << c.what;
    EXPECT_EQ(app.engineStatus().status, c.status) << c.what;
  }
}

// The owner's reload waits for the apply under way and then applies with
// its own result; when its turn does not come within the wait, it is left
// to follow that apply and says so.
TEST(ApplyConfig, AnOwnersReloadWaitsItsTurnOrFollows) {
  for (const bool turnComes : {true, false}) {
    const char* what = turnComes ? "the turn comes" : "the wait runs out";
    AppSandbox s;
    s.ownerApplyWait = turnComes ? 10s : 200ms;
    s.installEngineBinary();
    s.addNode("a");
    s.addGroup("g");
    s.kernel->holdStarts();
    App& app = s.make();
    std::thread t([&] { (void)app.applyConfig(); });
    ASSERT_TRUE(s.kernel->waitStartEntered()) << what;
    s.kernel->setStartNotice("出口 proxy-2 不可用");

    Status reload;
    std::string notice;
    std::thread owner([&] { reload = app.applyConfigWhenFree(nullptr, &notice); });
    if (turnComes) {
      // Its result is the same should it come only after the release; the
      // pause makes the wait the likely way to it.
      std::this_thread::sleep_for(400ms);
    } else {
      // The start stays held until the owner has given up.
      owner.join();
    }
    s.kernel->release();
    t.join();
    if (owner.joinable()) owner.join();
    if (turnComes) {
      EXPECT_TRUE(reload) << what;
      EXPECT_EQ(notice, "出口 proxy-2 不可用") << what;
    } else {
      ASSERT_FALSE(reload) << what;
      EXPECT_EQ(reload.error().message(), App::kApplyQueued) << what;
    }
    EXPECT_TRUE(testing::waitUntil([&] { return s.kernel->startCount() == 2 && !app.reloading(); }, 5s)) << what;
  }
}

// A wait for the turn ends with its caller's stop and at shut-down, well
// before the bound; the stopped caller's apply still follows.
TEST(ApplyConfig, AWaitForTheTurnEndsWithItsCallerOrTheService) {
  for (const bool service : {false, true}) {
    AppSandbox s;
    // Far beyond the bound below, which is wide for a loaded machine.
    s.ownerApplyWait = 120s;
    s.installEngineBinary();
    s.addNode("a");
    s.addGroup("g");
    App& app = s.make();
    ASSERT_TRUE(app.applyConfig());
    StopSignal gone;
    Status reload;
    std::chrono::steady_clock::duration waited{};
    {
      App::ReloadingFlag busy(app);
      std::thread owner([&] {
        const auto began = std::chrono::steady_clock::now();
        reload = app.applyConfigWhenFree(&gone);
        waited = std::chrono::steady_clock::now() - began;
      });
      std::this_thread::sleep_for(200ms);
      if (service) {
        app.stopServices();
      } else {
        gone.stop();
      }
      owner.join();
    }
    EXPECT_LT(waited, 60s);
    ASSERT_FALSE(reload);
    EXPECT_EQ(reload.error().message(), service ? App::kServiceStoppingText : App::kApplyQueued);
    const int starts = service ? 1 : 2;
    EXPECT_TRUE(testing::waitUntil([&] { return s.kernel->startCount() == starts && !app.reloading(); }, 5s))
        << service;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.kernel->startCount(), starts) << service;
  }
}

TEST(ApplyConfig, RefusedWhileShuttingDown) {
  AppSandbox s;
  s.addNode("a");
  App& app = s.make();
  app.stopServices();
  s.calls->clear();
  auto r = app.applyConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "服务正在停止");
  EXPECT_TRUE(s.calls->calls().empty());
  EXPECT_FALSE(app.reloading());
}

// ---- policies ----

CustomPolicy customPolicy(const std::string& name, int rules) {
  CustomPolicy c;
  c.name = name;
  for (int i = 0; i < rules; ++i) {
    CustomRule r;
    r.ruleType = "domain";
    r.matchValue = "r" + std::to_string(i);
    r.action = "proxy";
    r.sortOrder = 10 - i;
    c.rules.push_back(r);
  }
  return c;
}

TEST(Policies, CustomPolicyInUseIsTheGlobalPolicy) {
  AppSandbox s;
  testing::edit(*s.store, &StoreEdit::AddCustomPolicy, customPolicy("Home", 1));
  int32_t id = testing::edit(*s.store, &StoreEdit::AddCustomPolicy, customPolicy("Work", 3));
  testing::edit(*s.store, &StoreEdit::SetUseCustomPolicy, true);
  testing::edit(*s.store, &StoreEdit::SetActiveCustomPolicyID, id);
  App& app = s.make();
  app.loadLocalPolicy();
  auto g = app.chooseGlobalPolicy(takeApplySnapshot(*s.store));
  EXPECT_TRUE(g.custom);
  EXPECT_EQ(g.policy.id, id);
  EXPECT_EQ(g.policy.name, "Work (自定义)");
  ASSERT_EQ(g.policy.rules.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g.policy.rules[i].id, i + 1);
    EXPECT_EQ(g.policy.rules[i].policyId, id);
    EXPECT_EQ(g.policy.rules[i].matchValue, "r" + std::to_string(i));
    EXPECT_EQ(g.policy.rules[i].sortOrder, 10 - i);
  }

  // A custom policy that is gone falls back to the active built-in one.
  testing::edit(*s.store, &StoreEdit::SetActiveCustomPolicyID, id + 40);
  g = app.chooseGlobalPolicy(takeApplySnapshot(*s.store));
  EXPECT_FALSE(g.custom);
  EXPECT_EQ(g.policy.id, 1);
}

TEST(Policies, MapHoldsWhatTheGroupsName) {
  AppSandbox s;
  int32_t custom = testing::edit(*s.store, &StoreEdit::AddCustomPolicy, customPolicy("Kids", 2));
  App& app = s.make();
  ApplySnapshot snap;
  snap.customPolicies = s.store->GetCustomPolicies();
  auto builtIn1 = *BuiltInPolicy(1);
  Policy kidsGlobal;
  kidsGlobal.id = custom;
  kidsGlobal.name = "Kids (自定义)";
  struct Case {
    const char* name;
    App::GlobalPolicy global;
    std::vector<int32_t> groupPolicies;
    std::vector<int32_t> keys;
  } cases[] = {
      {"built-in global, groups on 0", {builtIn1, false}, {0, 0}, {1}},
      {"same built-in twice", {builtIn1, false}, {3, 3}, {1, 3}},
      {"unknown built-in", {builtIn1, false}, {7}, {1}},
      {"custom group policy", {builtIn1, false}, {-custom}, {-custom, 1}},
      {"missing custom policy", {builtIn1, false}, {-99}, {1}},
      // A custom global policy is keyed as that custom policy, so a group
      // naming the built-in policy with the same number gets the built-in.
      {"custom global", {kidsGlobal, true}, {2}, {-custom, 2}},
  };
  for (const auto& c : cases) {
    std::vector<DeviceGroup> groups;
    for (int32_t p : c.groupPolicies) {
      DeviceGroup g;
      g.policyId = p;
      groups.push_back(g);
    }
    auto m = app.buildPoliciesMap(c.global, groups, snap);
    std::vector<int32_t> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
    if (m.contains(2)) {
      EXPECT_EQ(m.at(2), *BuiltInPolicy(2)) << c.name;
    }
    if (m.contains(-custom) && !c.global.custom) {
      EXPECT_EQ(m.at(-custom).id, -custom);
      EXPECT_EQ(m.at(-custom).name, "Kids (自定义)");
      EXPECT_EQ(m.at(-custom).rules[1].id, 2);
      EXPECT_EQ(m.at(-custom).rules[1].policyId, custom);
    }
  }
  EXPECT_TRUE(s.logged("[策略] 未知内置策略 ID=7，该组将使用全局策略"));
  // Built-in policies that groups use are remembered in the store.
  auto cached = s.store->Read([](const StoreData& d) {
    std::vector<int32_t> ids;
    for (const auto& [id, p] : d.cachedPolicies) ids.push_back(id);
    return ids;
  });
  EXPECT_TRUE(std::find(cached.begin(), cached.end(), 3) != cached.end());
  EXPECT_TRUE(std::find(cached.begin(), cached.end(), 2) != cached.end());
}

TEST(Policies, LoadLocalPolicyRepairsAnUnknownID) {
  struct Case {
    int32_t stored, active;
  } cases[] = {{0, 1}, {-3, 1}, {9, 1}, {3, 3}};
  for (const auto& c : cases) {
    AppSandbox s;
    testing::edit(*s.store, &StoreEdit::SetActivePolicyID, c.stored);
    App& app = s.make();
    app.loadLocalPolicy();
    EXPECT_EQ(s.store->GetActivePolicyID(), c.active) << c.stored;
    ASSERT_TRUE(app.activePolicy()) << c.stored;
    EXPECT_EQ(*app.activePolicy(), *BuiltInPolicy(c.active));
    EXPECT_TRUE(s.logged(strf("[策略] 使用内置策略: %s (ID=%d)", BuiltInPolicy(c.active)->name, c.active)));
  }
}

TEST(Policies, DefaultNodeBindsOnlyGroupsWithoutAnyExit) {
  AppSandbox s;
  s.addNode("plain");
  int32_t def = s.addNode("default", true);
  std::string tag = s.store->GetNode(def)->outboundTag;
  int32_t bare = s.addGroup("bare");
  int32_t withTag = s.addGroup("tagged");
  testing::edit(*s.store, &StoreEdit::UpdateGroup, withTag, [](DeviceGroup& g) { g.outboundTag = "proxy-99"; });
  int32_t withNodeGroup = s.addGroup("node group");
  testing::edit(*s.store, &StoreEdit::UpdateGroup, withNodeGroup, [](DeviceGroup& g) { g.nodeGroupId = 4; });
  int32_t withSource = s.addGroup("source", 0, 5);
  int32_t disabled = s.addGroup("disabled");
  testing::edit(*s.store, &StoreEdit::UpdateGroup, disabled, [](DeviceGroup& g) { g.enabled = false; });
  App& app = s.make();
  app.bindDefaultNodeToGroups();

  std::map<int32_t, std::string> tags;
  for (const auto& g : s.store->GetGroups()) tags[g.id] = g.outboundTag;
  EXPECT_EQ(tags[bare], tag);
  EXPECT_EQ(tags[withTag], "proxy-99");
  EXPECT_EQ(tags[withNodeGroup], "");
  EXPECT_EQ(tags[withSource], "");
  EXPECT_EQ(tags[disabled], tag);
  EXPECT_TRUE(s.logged("[初始化] 设备组「bare」绑定默认出口节点: " + tag));
}

}  // namespace
}  // namespace korb
