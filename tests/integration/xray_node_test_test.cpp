// Single-node tests through a throw-away engine (the v2ray-backed xray
// stand-in): the exit address comes from a local exit-IP service reached
// through the node, and nothing of the test outlives it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "xray/xray_manager.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ExitServer;
using testing::VmessServer;
using testing::XrayRouter;

struct Spawn {
  pid_t pid = 0;
  std::string config;
  std::string mode;
};

std::vector<Spawn> spawns(const XrayRouter& r) {
  std::vector<Spawn> out;
  std::istringstream in(r.root.read("/spawns"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    Spawn s;
    std::string run, flag;
    f >> s.pid >> run >> flag >> s.config >> s.mode;
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> leftoverTestFiles(const XrayRouter& r) {
  std::vector<std::string> out;
  DIR* d = ::opendir(r.root.at("/tmp").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name).rfind("tandu-proxy-test-", 0) == 0) out.push_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

bool gone(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class XrayNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
    router_ = std::make_unique<XrayRouter>();
    exit_ = std::make_unique<ExitServer>(20ms);
    router_->xray.exitIPEndpoints = {exit_->url("/ip")};
    xray_ = std::make_unique<XrayManager>(&router_->cfg, router_->xray);
  }
  void TearDown() override {
    if (xray_) xray_->Stop();
    xray_.reset();
    exit_.reset();
    router_.reset();
    ::unsetenv("XRAY_SCRIPT_MODE");
  }
  // Every engine the test started has ended and its file is gone.
  void expectNothingLeft() const {
    for (const auto& s : spawns(*router_)) EXPECT_TRUE(gone(s.pid)) << "test engine " << s.pid << " still runs";
    EXPECT_EQ(leftoverTestFiles(*router_), std::vector<std::string>{});
  }

  std::unique_ptr<XrayRouter> router_;
  std::unique_ptr<XrayManager> xray_;
  std::unique_ptr<ExitServer> exit_;
};

TEST_F(XrayNodeTest, AWorkingNodeGivesItsExitAddressAndLatencyWhileTheEngineRunsOn) {
  VmessServer server;
  CapturedLog log;
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  DeviceGroup all{.id = 1, .name = "所有设备", .outboundTag = "proxy-1", .enabled = true, .allDevices = true};
  ASSERT_TRUE(xray_->StartWithRetry({node}, nullptr, {all}, {}, {}, testing::startContext()).has_value());
  const pid_t enginePid = spawns(*router_).at(0).pid;

  NodeTestResult r = xray_->TestNode(node, {node});
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.exitIP, "127.0.0.1");
  EXPECT_GT(r.latencyMs, 0);
  EXPECT_LT(r.latencyMs, 15000);
  EXPECT_EQ(exit_->ipRequests(), 1);
  EXPECT_TRUE(log.contains(strf("[测试] 节点 节点1 出口IP: 127.0.0.1, 延迟: %dms", r.latencyMs)));

  auto all_spawns = spawns(*router_);
  ASSERT_EQ(all_spawns.size(), 2u);
  const Spawn& test = all_spawns[1];
  const std::string prefix = router_->root.at(strf("/tmp/tandu-proxy-test-%d-", static_cast<int64_t>(::getpid())));
  EXPECT_EQ(test.config.rfind(prefix, 0), 0u) << test.config;
  EXPECT_EQ(test.config.size(), prefix.size() + 6 + 5) << test.config;  // six random characters, ".json"
  EXPECT_EQ(test.mode, "600");
  EXPECT_TRUE(gone(test.pid));
  EXPECT_EQ(leftoverTestFiles(*router_), std::vector<std::string>{});

  // The running engine was not touched.
  EXPECT_TRUE(xray_->IsRunning());
  EXPECT_EQ(::kill(enginePid, 0), 0);
}

TEST_F(XrayNodeTest, ADeadNodeFailsAndLeavesNothingBehind) {
  CapturedLog log;
  // A vmess server that is not there.
  nlohmann::json v = {{"v", "2"},
                      {"ps", "dead"},
                      {"add", "127.0.0.1"},
                      {"port", std::to_string(testing::freePort())},
                      {"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                      {"aid", "0"},
                      {"net", "tcp"}};
  ProxyNode dead = testing::vmessNode(1, "vmess://" + testing::base64(v.dump()));
  NodeTestResult r = xray_->TestNode(dead, {dead});
  EXPECT_EQ(r.result, "fail");
  EXPECT_EQ(r.exitIP, "");
  EXPECT_EQ(r.latencyMs, 0);
  EXPECT_EQ(exit_->ipRequests(), 0);
  EXPECT_EQ(log.matching("[测试] 节点 节点1 代理连接失败: " + exit_->url("/ip") + ": ").size(), 1u);
  EXPECT_EQ(spawns(*router_).size(), 1u);
  expectNothingLeft();
}

TEST_F(XrayNodeTest, AnUnusableLinkFailsWithoutAnEngine) {
  CapturedLog log;
  ProxyNode node = testing::vmessNode(1, "tuic://uuid:pw@127.0.0.1:443");
  node.protocol = "tuic";
  NodeTestResult r = xray_->TestNode(node, {node});
  EXPECT_EQ(r.result, "fail");
  EXPECT_EQ(r.exitIP, "");
  EXPECT_EQ(r.latencyMs, 0);
  EXPECT_TRUE(spawns(*router_).empty());
  expectNothingLeft();
}

TEST_F(XrayNodeTest, AnEngineThatEndsAtOnceFailsTheTest) {
  CapturedLog log;
  router_->installEngine("tests/engines/xray-scripted.sh");
  ::setenv("XRAY_SCRIPT_MODE", "exit-early", 1);
  VmessServer server;
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  NodeTestResult r = xray_->TestNode(node, {node});
  EXPECT_EQ(r.result, "fail");
  EXPECT_EQ(r.exitIP, "");
  EXPECT_TRUE(log.contains("[测试] 节点 节点1 代理连接失败: "));
  // The test's own line is the only report: no crash line as if the running
  // engine had died.
  EXPECT_FALSE(log.contains("内核意外退出"));
  EXPECT_EQ(spawns(*router_).size(), 1u);
  expectNothingLeft();

  // Engines that stay up are killed as well.
  ::setenv("XRAY_SCRIPT_MODE", "never-listen", 1);
  r = xray_->TestNode(node, {node});
  EXPECT_EQ(r.result, "fail");
  EXPECT_EQ(spawns(*router_).size(), 2u);
  expectNothingLeft();
}

// Shut-down ends a test at once, while the engine settles and while the
// exit address is asked for, and nothing of it stays.
TEST_F(XrayNodeTest, AStopEndsTheTestAtOnce) {
  VmessServer server;
  ExitServer slowExit(4s);
  router_->xray.exitIPEndpoints = {slowExit.url("/ip")};
  xray_ = std::make_unique<XrayManager>(&router_->cfg, router_->xray);
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  for (auto stopAfter : {100ms, 2500ms}) {
    StopSignal stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(stopAfter);
      stop.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    NodeTestResult r = xray_->TestNode(node, {node}, &stop);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(r.result, "fail") << stopAfter.count();
    EXPECT_LT(took, stopAfter + 1s) << stopAfter.count();
  }
  expectNothingLeft();
}

}  // namespace
}  // namespace korb
