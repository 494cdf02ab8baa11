// Engine and policy switching and the status answers, on a sandboxed App
// whose first engine and firewall are scripted; the engine a switch chooses
// is the real adapter the registry builds.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/files.h"
#include "core/app/app_test_support.h"
#include "core/engine/engine_runtime.h"
#include "core/engine/engine_test_support.h"
#include "mihomo/clash_manager.h"
#include "support/store_edits.h"
#include "xray/xray_manager.h"

namespace korb {
namespace {

using testing::AppSandbox;
using testing::SandboxRunner;

// Nothing on the search path: engines are found only where a test puts them.
struct SwitchSandbox : AppSandbox {
  std::shared_ptr<SandboxRunner> runner = std::make_shared<SandboxRunner>();
  SwitchSandbox() { commands = runner; }

  void installMihomo() { root.write("/usr/bin/mihomo", "#!/bin/sh\n", 0755); }
  bool configSaved() const { return fileExists(root.at("/etc/tandu-proxy/config.json")); }
  Config savedConfig() const {
    auto c = LoadConfig(root.at("/etc/tandu-proxy/config.json"));
    EXPECT_TRUE(c.has_value());
    return c ? *c : Config{};
  }
};

TEST(SwitchEngine, ToAnInstalledEngineSavesPinsStopsTheOldOneAndApplies) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  sb.installMihomo();
  App& app = sb.make();
  auto st = app.SwitchEngine(" Mihomo ", false);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  EXPECT_EQ(sb.cfg.get()->proxyEngine, "clash");
  EXPECT_TRUE(sb.cfg.get()->proxyEnginePinned);
  Config saved = sb.savedConfig();
  EXPECT_EQ(saved.proxyEngine, "clash");
  EXPECT_TRUE(saved.proxyEnginePinned);
  // The old engine and the rules go before the new adapter takes over.
  auto calls = sb.calls->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "Disable");
  EXPECT_EQ(calls[1].rfind("Stop", 0), 0u);
  EXPECT_NE(dynamic_cast<ClashManager*>(app.kernel().get()), nullptr);
  EXPECT_EQ(app.engineStatus(), (EngineStatus{kEngineStopped, "无代理节点"}));  // the apply found no node
  EXPECT_TRUE(sb.logged("[内核] 已从 Xray 切换到 Mihomo"));
}

TEST(SwitchEngine, AMissingEngineWithoutInstallChangesNothing) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  App& app = sb.make();
  app.setEngineStatus(kEngineRunning, "");
  auto before = app.kernel();
  auto st = app.SwitchEngine("clash-meta", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Mihomo 未安装，是否现在下载并安装？");
  const EngineMissingError* missing = st.error().find<EngineMissingError>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->engine, "clash");
  EXPECT_EQ(missing->name, "Mihomo");
  EXPECT_EQ(app.engineStatus(), (EngineStatus{kEngineRunning, ""}));
  EXPECT_FALSE(sb.configSaved());
  EXPECT_EQ(sb.cfg.get()->proxyEngine, "xray");
  EXPECT_EQ(app.kernel(), before);
  EXPECT_TRUE(sb.calls->calls().empty());
}

TEST(SwitchEngine, TheActiveEngineIsOnlyPinned) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  App& app = sb.make();
  auto before = app.kernel();
  // An identifier the registry does not know means xray, the active engine.
  ASSERT_TRUE(app.SwitchEngine("v2ray", false).has_value());
  EXPECT_TRUE(sb.cfg.get()->proxyEnginePinned);
  EXPECT_TRUE(sb.savedConfig().proxyEnginePinned);
  EXPECT_EQ(app.kernel(), before);
  EXPECT_TRUE(sb.calls->calls().empty());

  // Already pinned and no path changed: nothing is written.
  ::unlink(sb.root.at("/etc/tandu-proxy/config.json").c_str());
  ASSERT_TRUE(app.SwitchEngine("xray", false).has_value());
  EXPECT_FALSE(sb.configSaved());

  // A path that moved is written even when pinned.
  ::unlink(sb.root.at("/usr/bin/xray").c_str());
  sb.root.write("/usr/sbin/xray", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(app.SwitchEngine("xray", false).has_value());
  EXPECT_EQ(sb.savedConfig().xray.binPath, "/usr/sbin/xray");
  EXPECT_TRUE(sb.calls->calls().empty());
}

TEST(SwitchEngine, RefusedWhileBusyOrStopping) {
  SwitchSandbox sb;
  sb.ownerApplyWait = std::chrono::milliseconds(200);
  sb.installEngineBinary();
  sb.installMihomo();
  App& app = sb.make();
  {
    // Held longer than the switch waits for its turn.
    App::ReloadingFlag apply(app);
    ASSERT_TRUE(apply.taken());
    auto st = app.SwitchEngine("mihomo", false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), App::kBusyUnchanged);
    EXPECT_NE(st.error().find<ApplyTurnedAway>(), nullptr);
    EXPECT_FALSE(sb.configSaved());
  }
  EXPECT_FALSE(app.reloading());
  app.stopServices();
  sb.calls->clear();
  auto st = app.SwitchEngine("mihomo", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "服务正在停止");
  EXPECT_FALSE(app.reloading());
  EXPECT_EQ(sb.cfg.get()->proxyEngine, "xray");
}

TEST(SwitchEngine, InstallsAMissingEngineWhenAsked) {
  SwitchSandbox sb;
  sb.installMihomo();
  sb.cfg.update([](Config& c) { c.proxyEngine = "clash"; });
  bool installOk = false;
  sb.runner->on("opkg", [&](const Command& c) {
    CommandResult r;
    r.exitCode = 0;
    if (c.argv.size() == 3 && c.argv[1] == "install") {
      if (installOk) {
        sb.installEngineBinary();
      } else {
        r.exitCode = 255;
        r.err = "Cannot install package xray-core.";
      }
    }
    return r;
  });
  App& app = sb.make();
  auto before = app.kernel();

  auto st = app.SwitchEngine("xray", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "安装 xray-core 失败: exit status 255");
  EXPECT_EQ(app.engineStatus(), (EngineStatus{kEngineFailed, "安装 xray-core 失败: exit status 255"}));
  EXPECT_EQ(app.kernel(), before);
  EXPECT_EQ(sb.cfg.get()->proxyEngine, "clash");

  installOk = true;
  st = app.SwitchEngine("xray", true);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(sb.cfg.get()->proxyEngine, "xray");
  EXPECT_NE(dynamic_cast<XrayManager*>(app.kernel().get()), nullptr);
  EXPECT_TRUE(sb.logged("[内核] 已从 Mihomo 切换到 Xray"));
}

TEST(SwitchEngine, AFailedSaveTakesTheChoiceBack) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  sb.installMihomo();
  ASSERT_TRUE(makeDirs(sb.root.at("/etc/tandu-proxy/config.json")));  // a directory cannot be replaced
  App& app = sb.make();
  auto before = app.kernel();
  auto st = app.SwitchEngine("mihomo", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(sb.cfg.get()->proxyEngine, "xray");
  EXPECT_FALSE(sb.cfg.get()->proxyEnginePinned);
  EXPECT_EQ(app.kernel(), before);
  EXPECT_TRUE(sb.calls->calls().empty());
}

TEST(SwitchEngine, AFailedStartLeavesTheSwitchDone) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  sb.installMihomo();
  sb.addNode("n1", true);
  App& app = sb.make();
  auto st = app.SwitchEngine("mihomo", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("启动 Mihomo 失败: ", 0), 0u) << st.error().message();
  EXPECT_EQ(app.engineStatus().status, kEngineFailed);
  EXPECT_EQ(sb.savedConfig().proxyEngine, "clash");
  EXPECT_NE(dynamic_cast<ClashManager*>(app.kernel().get()), nullptr);
  EXPECT_FALSE(sb.logged("[内核] 已从"));
}

TEST(SwitchPolicy, UnknownIDChangesNothing) {
  SwitchSandbox sb;
  App& app = sb.make();
  int32_t before = sb.store->GetActivePolicyID();
  auto st = app.SwitchPolicy(5);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "未知内置策略 ID=5");
  EXPECT_EQ(sb.store->GetActivePolicyID(), before);
  EXPECT_FALSE(sb.dataFileExists());
  EXPECT_FALSE(app.activePolicy().has_value());
}

TEST(SwitchPolicy, ActivatesSavesAndThenApplies) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  sb.addNode("n1", true);
  sb.addGroup("所有设备");
  App& app = sb.make();
  sb.kernel->holdStarts();
  Status result;
  std::thread t([&] { result = app.SwitchPolicy(3); });
  ASSERT_TRUE(sb.kernel->waitStartEntered());
  // data.json holds the choice before the engine starts.
  auto data = readFile(sb.root.at("/etc/tandu-proxy/data.json"));
  ASSERT_TRUE(data.has_value());
  auto doc = nlohmann::json::parse(*data);
  EXPECT_EQ(doc["active_policy_id"], 3) << doc.dump().substr(0, 400);
  sb.kernel->release();
  t.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(app.activePolicy().has_value());
  EXPECT_EQ(app.activePolicy()->name, "被墙代理");
  EXPECT_EQ(sb.store->GetActivePolicyID(), 3);
  EXPECT_EQ(sb.kernel->lastStart().policyName, "被墙代理");
  EXPECT_TRUE(sb.logged("✓ 策略切换: 被墙代理 (ID=3)"));
}

// The switch waits for an apply under way (here the address watch's) and
// then saves and applies its own choice, which reaches the engine; its
// result and the engine's notice are its own.
TEST(SwitchPolicy, WaitsForTheApplyUnderWayThenAppliesItsChoice) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  sb.addNode("n1", true);
  sb.addGroup("所有设备");
  App& app = sb.make();
  app.loadLocalPolicy();
  ASSERT_TRUE(app.applyConfig());
  sb.kernel->holdStarts();
  std::thread watch([&] { (void)app.reapplyForOwnAddresses(); });
  ASSERT_TRUE(sb.kernel->waitStartEntered());
  sb.kernel->setStartNotice("内核拒绝的节点未使用: n1");

  Status result;
  std::string notice;
  std::thread owner([&] { result = app.SwitchPolicy(3, nullptr, &notice); });
  // Its result is the same should it come only once the watch's apply
  // ended; the pause makes waiting for that apply the likely way to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Nothing is chosen while the other apply runs.
  EXPECT_EQ(sb.store->GetActivePolicyID(), 1);
  sb.kernel->release();
  watch.join();
  owner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(notice, "内核拒绝的节点未使用: n1");
  EXPECT_EQ(sb.store->GetActivePolicyID(), 3);
  EXPECT_EQ(sb.kernel->lastStart().policyName, "被墙代理");
  EXPECT_EQ(sb.kernel->startCount(), 3);
}

// A turn that does not come within the wait changes nothing: not the store,
// not the policy in use, and no apply follows.
TEST(SwitchPolicy, ATurnThatNeverComesSwitchesNothing) {
  SwitchSandbox sb;
  sb.ownerApplyWait = std::chrono::milliseconds(200);
  App& app = sb.make();
  app.loadLocalPolicy();
  {
    App::ReloadingFlag busy(app);
    auto st = app.SwitchPolicy(2);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), App::kBusyUnchanged);
    EXPECT_NE(st.error().find<ApplyTurnedAway>(), nullptr);
  }
  EXPECT_EQ(sb.store->GetActivePolicyID(), 1);
  EXPECT_EQ(app.activePolicy()->id, 1);
  EXPECT_FALSE(sb.dataFileExists());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sb.kernel->startCount(), 0);
}

// data.json cannot be written (a directory is in its place): the choice is
// not made, neither in the store nor in the running engine, and both the log
// and the answer say why.
TEST(SwitchPolicy, ASaveThatFailsSwitchesNothing) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  sb.addNode("n1", true);
  App& app = sb.make();
  const int32_t before = sb.store->GetActivePolicyID();
  ASSERT_TRUE(makeDirs(sb.root.at("/etc/tandu-proxy/data.json/x")));
  auto st = app.SwitchPolicy(3);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().find<NotSaved>(), nullptr);
  EXPECT_NE(st.error().message().find("data.json"), std::string::npos) << st.error().message();
  EXPECT_TRUE(sb.logged("[策略] 保存策略选择失败: "));
  EXPECT_EQ(sb.store->GetActivePolicyID(), before);
  EXPECT_FALSE(app.activePolicy().has_value());
  EXPECT_EQ(sb.kernel->startCount(), 0);
}

// An engine that died on its own.
class DeadKernel : public testing::ScriptedKernel {
 public:
  using ScriptedKernel::ScriptedKernel;
  std::string LastExitReason() override { return reason; }
  std::string Version() override {
    ++versionCalls;
    return "26.1.23";
  }
  std::string reason = "内核意外退出: signal: killed";
  std::atomic<int> versionCalls{0};
};

std::set<std::string> keysOf(const nlohmann::json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

TEST(Status, AnswersHaveExactlyTheirKeys) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  sb.sysInfo.name = "OpenWrt";
  sb.sysInfo.model = "Test Router";
  sb.sysInfo.mac = "aa:bb:cc:dd:ee:ff";
  sb.sysInfo.wanIP = "192.0.2.2";
  sb.sysInfo.publicIP = "198.51.100.7";
  sb.addNode("n1", true);
  sb.addNode("n2");
  sb.addGroup("所有设备");
  App& app = sb.make();
  ASSERT_TRUE(app.SwitchPolicy(1).has_value());

  auto s = app.GetStatus();
  EXPECT_EQ(keysOf(s), (std::set<std::string>{"running",        "plugin_version", "proxy_enabled", "policy_name",
                                              "policy_id",      "node_count",     "group_count",   "engine",
                                              "engine_name",    "engine_running", "engine_status", "engine_error",
                                              "engine_version", "engine_pinned",  "engines",       "preferred_engine",
                                              "xray_running",   "xray_status",    "xray_error",    "xray_version",
                                              "device"}));
  EXPECT_EQ(keysOf(s["device"]), (std::set<std::string>{"name", "model", "mac", "wan_ip", "public_ip",
                                                        "total_memory_mb", "available_memory_mb"}));
  EXPECT_EQ(s["plugin_version"], "1.0.475");
  EXPECT_EQ(s["proxy_enabled"], true);
  EXPECT_EQ(s["policy_id"], 1);
  EXPECT_EQ(s["node_count"], 2);
  EXPECT_EQ(s["group_count"], 1);
  EXPECT_EQ(s["engine"], "xray");
  EXPECT_EQ(s["engine_name"], "Xray");
  EXPECT_EQ(s["engine_running"], true);
  EXPECT_EQ(s["engine_status"], "running");
  EXPECT_EQ(s["engine_version"], "1.0");
  EXPECT_EQ(s["xray_version"], "1.0");
  EXPECT_EQ(s["preferred_engine"], "xray");
  EXPECT_EQ(s["engines"].size(), 2u);
  EXPECT_EQ(s["device"]["model"], "Test Router");
  EXPECT_EQ(s["device"]["public_ip"], "198.51.100.7");

  auto e = app.GetEngineStatus();
  EXPECT_EQ(keysOf(e),
            (std::set<std::string>{"current_engine", "current_name", "preferred_engine", "engine_pinned", "engines"}));
  EXPECT_EQ(e["current_engine"], "xray");
  EXPECT_EQ(e["current_name"], "Xray");
  EXPECT_EQ(e["engine_pinned"], false);
  EXPECT_EQ(e["engines"][1]["engine"], "xray");
  EXPECT_EQ(e["engines"][1]["installed"], true);
  EXPECT_EQ(e["engines"][1]["current"], true);
}

TEST(Status, ADeadEngineShowsAsFailedWithItsExitReason) {
  SwitchSandbox sb;
  auto dead = std::make_shared<DeadKernel>(sb.calls);
  sb.kernel = dead;
  // A router whose memory cannot be read counts as 256 MB.
  sb.root.write("/proc/meminfo", "MemTotal: lots kB\n");
  App& app = sb.make();
  app.setEngineStatus(kEngineRunning, "");
  auto s = app.GetStatus();
  EXPECT_EQ(s["engine_running"], false);
  EXPECT_EQ(s["xray_running"], false);
  EXPECT_EQ(s["engine_status"], "failed");
  EXPECT_EQ(s["engine_error"], "内核意外退出: signal: killed");
  EXPECT_EQ(s["xray_status"], "failed");
  EXPECT_EQ(s["xray_error"], "内核意外退出: signal: killed");
  EXPECT_EQ(s["engine_version"], "");
  EXPECT_EQ(dead->versionCalls.load(), 0);
  EXPECT_EQ(s["device"]["total_memory_mb"], 256);
  EXPECT_EQ(s["policy_name"], "");
  EXPECT_EQ(s["policy_id"], 0);
  // The stored status is left for crash recovery.
  EXPECT_EQ(app.engineStatus(), (EngineStatus{kEngineRunning, ""}));

  // Without an exit text: the stored reason, else a plain statement.
  dead->reason = "";
  EXPECT_EQ(app.GetStatus()["engine_error"], "代理内核已退出");
  app.setEngineStatus(kEngineStopped, "");
  EXPECT_EQ(app.GetStatus()["engine_status"], "stopped");
}

// An engine that dies while the answer is built: every field of the one
// answer tells the same story.
class DyingKernel : public testing::ScriptedKernel {
 public:
  using ScriptedKernel::ScriptedKernel;
  bool IsRunning() override { return asked_++ == 0; }

 private:
  std::atomic<int> asked_{0};
};

TEST(Status, OneAnswerReadsTheEngineOnceAndCountsEnabledRecords) {
  SwitchSandbox sb;
  sb.kernel = std::make_shared<DyingKernel>(sb.calls);
  sb.addNode("on", true);
  sb.addNode("also on", true);
  testing::edit(*sb.store, &StoreEdit::UpdateNode, sb.addNode("off", true), [](ProxyNode& n) { n.enabled = false; });
  sb.addGroup("g");
  App& app = sb.make();
  app.setEngineStatus(kEngineRunning, "");
  auto s = app.GetStatus();
  EXPECT_EQ(s["engine_running"], s["xray_running"]);
  EXPECT_EQ(s["engine_running"], true);
  EXPECT_EQ(s["engine_status"], "running");
  EXPECT_EQ(s["node_count"], 2);
  EXPECT_EQ(s["group_count"], 1);
}

// The page polls the status every few seconds from every open tab: the
// rules' state comes from what the service did to them and from the proxy
// watch's own check, not from a firewall tool run per request.
TEST(Status, TheRulesStateComesFromWhatTheServiceDidAndWhatTheWatchSaw) {
  SwitchSandbox sb;
  sb.installEngineBinary();
  sb.addNode("n1", true);
  sb.addGroup("g");
  App& app = sb.make();
  // Nothing done yet: the rules of an earlier run may still be there, so
  // the tool is asked, once.
  sb.proxy->Enable({});
  EXPECT_EQ(app.GetStatus()["proxy_enabled"], true);
  EXPECT_EQ(app.GetStatus()["proxy_enabled"], true);
  EXPECT_EQ(sb.proxy->probes(), 1);

  struct Step {
    const char* what;
    std::function<void()> act;
    bool shown;
    int probes;  // the tool runs this step adds
  };
  const Step steps[] = {
      {"an apply installs them", [&] { ASSERT_TRUE(app.applyConfig()); }, true, 0},
      {"flushed behind the service's back: unseen until the watch looks", [&] { sb.proxy->dropRules(); }, true, 0},
      {"the watch sees them gone and cannot rebuild them",
       [&] {
         sb.proxy->failEnableWith("nft: table busy");
         app.maintainProxy(sb.clock.monotonic(), 64);
       },
       false, 1},
      {"the next tick rebuilds them",
       [&] {
         sb.proxy->failEnableWith("");
         app.maintainProxy(sb.clock.monotonic(), 64);
       },
       true, 1},
      {"a stop removes them", [&] { app.StopProxy(); }, false, 0},
  };
  for (const Step& step : steps) {
    const int before = sb.proxy->probes();
    step.act();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(app.GetStatus()["proxy_enabled"], step.shown) << step.what;
    EXPECT_EQ(sb.proxy->probes() - before, step.probes) << step.what;
  }
}

}  // namespace
}  // namespace korb
