// The real service binary in a sandbox root: the first run writes data.json,
// the apply pipeline runs, and SIGTERM ends everything cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "core/store/store.h"
#include "service_harness.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/netns_runner.h"
#include "support/store_edits.h"
#include "support/test_support.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

using testing::exitCode;
using testing::ServiceHarness;

// Runs the service until its first run is over, then stops it with SIGTERM.
std::string runOnce(ServiceHarness& s) {
  if (!s.ns().ok()) {
    ADD_FAILURE() << s.problem();
    return "";
  }
  ChildProcess& p = s.launch();
  EXPECT_TRUE(p.waitForStderr("========== 启动完成 ==========", 20s)) << p.stderrText();
  p.signal(SIGTERM);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(exitCode(p.wait(60s)), 0) << p.stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 45s);
  return s.logFile();
}

std::string dataPath(const ServiceHarness& s) { return s.root().at("/etc/tandu-proxy/data.json"); }

using testing::has;

TEST(AppSandbox, FirstRunOnAnEmptyStore) {
  ServiceHarness s({.start = false});
  std::string log = runOnce(s);

  auto data = readFile(dataPath(s));
  ASSERT_TRUE(data) << log;
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  ASSERT_EQ(doc["groups"].size(), 1u);
  EXPECT_EQ(doc["groups"][0]["name"], "所有设备");
  EXPECT_EQ(doc["groups"][0]["policy_id"], 1);
  EXPECT_EQ(doc["active_policy_id"], 1);

  for (const char* line : {"========== 启动流程 ==========", "[策略] 使用内置策略: 智能分流 (ID=1)",
                           "⚠ 没有配置代理节点，跳过启动代理内核", "========== 启动完成 ==========",
                           "[Telemetry] 流量采集间隔 ", "收到信号 terminated，正在退出...", "所有服务已停止"}) {
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
  }
  // The stop comes after the start and is the last line of the file.
  EXPECT_LT(log.find("========== 启动完成 =========="), log.find("所有服务已停止"));
  std::string lastLine = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_TRUE(has(lastLine, "所有服务已停止")) << lastLine;
}

TEST(AppSandbox, FirstRunWithNodesBindsTheDefaultNodeAndTriesTheEngine) {
  ServiceHarness s({.start = false});
  {
    auto store = NewStore(dataPath(s));
    ProxyNode n;
    n.name = "东京";
    n.protocol = "vless";
    n.link = "vless://11111111-2222-3333-4444-555555555555@203.0.113.9:443?security=tls#东京";
    n.enabled = true;
    int32_t id = testing::edit(*store, &StoreEdit::AddNode, n);
    testing::edit(*store, &StoreEdit::SetDefaultNode, id);
    DeviceGroup g;
    g.name = "书房";
    g.enabled = true;
    g.allDevices = true;
    testing::edit(*store, &StoreEdit::AddGroup, g);
    ASSERT_TRUE(store->Save());
  }
  std::string log = runOnce(s);

  auto doc = nlohmann::json::parse(*readFile(dataPath(s)), nullptr, false);
  ASSERT_EQ(doc["groups"].size(), 1u);
  EXPECT_EQ(doc["groups"][0]["outbound_tag"], "proxy-1");
  EXPECT_TRUE(has(log, "[初始化] 设备组「书房」绑定默认出口节点: proxy-1")) << log;
  // Whatever the engine makes of it, the first run goes on to the loops.
  EXPECT_TRUE(has(log, "✓ 配置已应用: 1个节点") || has(log, "⚠ 应用配置失败: ")) << log;
  EXPECT_TRUE(has(log, "所有服务已停止"));
}

// Stores node as the default exit.
void storeDefaultNode(const testing::TempRoot& root, const std::string& link) {
  auto store = NewStore(root.at("/etc/tandu-proxy/data.json"));
  ProxyNode n = testing::vmessNode(1, link);
  n.outboundTag.clear();  // the store gives it "proxy-<id>"
  testing::edit(*store, &StoreEdit::SetDefaultNode, testing::edit(*store, &StoreEdit::AddNode, n));
  ASSERT_TRUE(store->Save());
}

// A vmess node whose server is not there: the engine starts all the same.
const std::string kDeadNode =
    "vmess://" + testing::base64(R"({"add":"127.0.0.1","port":"9","id":"b831381d-6324-4d53-ad4f-8cda48b30811"})");

// The whole road with a real engine in the service's namespace: the xray
// stand-in (Debian's v2ray) starts from the stored node, the firewall rules
// go in, the apply ends "running", and shut-down removes the rules and
// stops the engine.
TEST(AppSandbox, RealEngineAndFirewallRunAndShutDownRemovesThem) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "Debian's v2ray is not installed (apt-get install v2ray)";
  testing::ServiceOptions o;
  o.xrayEngine = "tests/engines/xray-standin.sh";
  o.start = false;
  o.prepare = [](const testing::TempRoot& root) { storeDefaultNode(root, kDeadNode); };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  const testing::NetNamespace& ns = svc.ns();
  ASSERT_TRUE(ns.ip({"link", "add", "br-lan", "type", "bridge"}));
  ASSERT_TRUE(ns.ip({"link", "set", "br-lan", "up"}));

  ChildProcess& p = svc.launch();
  ASSERT_TRUE(p.waitForStderr("========== 启动完成 ==========", 60s)) << p.stderrText();
  std::string early = p.stderrText();
  EXPECT_TRUE(has(early, "[Xray] 已启动并完成配置加载, PID=")) << early;
  EXPECT_TRUE(has(early, "[Proxy] 透明代理仅处理 LAN 入接口: br-lan")) << early;
  EXPECT_TRUE(has(early, "[Proxy] IPv4/IPv6 透明代理规则已启用（nft）")) << early;
  EXPECT_FALSE(has(early, "应用配置失败")) << early;
  EXPECT_TRUE(has(testing::runIn(ns.name(), {"nft", "list", "tables"}), "table ip razizizeru")) << early;
  ASSERT_EQ(svc.enginePIDs().size(), 1u);
  // The engine configuration holds the node's credentials: owner-only.
  EXPECT_TRUE(has(svc.root().read("/spawns"), " 600")) << svc.root().read("/spawns");

  // The engine is alive when the stop comes, so its end is the stop's doing.
  const pid_t enginePid = svc.enginePIDs().front();
  ASSERT_EQ(::kill(enginePid, 0), 0) << p.stderrText();

  p.signal(SIGTERM);
  EXPECT_EQ(exitCode(p.wait(testing::kExitWait)), 0) << p.stderrText();
  EXPECT_EQ(testing::runIn(ns.name(), {"nft", "list", "ruleset"}), "") << p.stderrText();
  // Neither the engine nor anything it started outlives the service.
  EXPECT_NE(::kill(enginePid, 0), 0);
}

// A service manager sends SIGTERM while the engine is still starting and
// kills the service if it takes long: the start must end at once, with the
// engine gone and no rules left behind.
TEST(AppSandbox, SigtermDuringAnEngineStartEndsAtOnce) {
  testing::ServiceOptions o;
  o.xrayEngine = "tests/engines/xray-scripted.sh";
  o.env = {{"XRAY_SCRIPT_MODE", "never-listen"}};
  o.start = false;
  o.prepare = [](const testing::TempRoot& root) {
    storeDefaultNode(root, "vmess://" + testing::base64(R"({"add":"127.0.0.1","port":"1","id":"x"})"));
  };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);

  ChildProcess& p = svc.launch();
  // The engine is up but never listens: the start waits for it.
  ASSERT_TRUE(testing::waitUntil([&] { return !svc.enginePIDs().empty(); }, 30s)) << p.stderrText();
  ASSERT_EQ(svc.enginePIDs().size(), 1u) << p.stderrText();
  p.signal(SIGTERM);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(exitCode(p.wait(60s)), 0) << p.stderrText();
  // The start would wait 90 s for the engine to listen; the stop must not
  // wait for that. The margin is for a loaded machine, not a speed figure.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 45s) << p.stderrText();
  std::string log = p.stderrText();
  EXPECT_TRUE(has(log, "⚠ 应用配置失败: 代理启动已取消")) << log;
  EXPECT_TRUE(has(log, "所有服务已停止")) << log;
  EXPECT_FALSE(has(log, "========== 启动完成 ==========")) << log;
  // The stop removes the rules; the start it cut short leaves that to it.
  size_t removals = 0;
  for (size_t at = 0; (at = log.find("透明代理规则已清除", at)) != std::string::npos; ++at) ++removals;
  EXPECT_EQ(removals, 1u) << log;
  EXPECT_EQ(testing::runIn(svc.ns().name(), {"nft", "list", "ruleset"}), "") << log;
  EXPECT_NE(::kill(svc.enginePIDs().front(), 0), 0);
}

}  // namespace
}  // namespace korb
