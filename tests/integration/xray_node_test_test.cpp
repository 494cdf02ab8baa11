// Xray's own side of single-node tests through a throw-away engine (the
// v2ray-backed xray stand-in): the running engine stays as it is, the test
// file's name, and an engine that fails at once or never listens. What both
// adapters share is in engine_adapters_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "engine_adapter_fixture.h"
#include "support/captured_log.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ExitServer;
using testing::VmessServer;

class XrayNodeTest : public testing::XrayExitTest {
 protected:
  XrayNodeTest() : XrayExitTest(20ms, "XRAY_SCRIPT_MODE") {}
  void TearDown() override {
    XrayExitTest::TearDown();
    for (const char* v : {"XRAY_SCRIPT_STATE", "XRAY_SCRIPT_REFUSE_TAG", "XRAY_SCRIPT_REFUSE_REASON"}) ::unsetenv(v);
  }
  // The id of VmessServer's one user.
  static constexpr const char* kUserID = "b831381d-6324-4d53-ad4f-8cda48b30811";
};

TEST_F(XrayNodeTest, AWorkingNodeIsTestedWhileTheEngineRunsOn) {
  VmessServer server;
  CapturedLog log;
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  ASSERT_TRUE(start({node}).has_value());
  const pid_t enginePid = runs().at(0).pid;

  NodeTestResult r = adapter_->TestNode(node, {node});
  EXPECT_EQ(r.result, "ok");
  EXPECT_TRUE(log.contains(strf("[测试] 节点 节点1 出口IP: 127.0.0.1, 延迟: %dms", r.latencyMs)));

  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  const std::string config = all[1].args.substr(all[1].args.rfind(' ') + 1);
  const std::string prefix = router_->root.at(strf("/tmp/tandu-proxy-test-%d-", static_cast<int64_t>(::getpid())));
  EXPECT_EQ(config.rfind(prefix, 0), 0u) << config;
  EXPECT_EQ(config.size(), prefix.size() + 6 + 5) << config;  // six random characters, ".json"
  EXPECT_TRUE(testing::waitProcessGone(all[1].pid));
  EXPECT_FALSE(fileExists(config));

  // The running engine was not touched.
  EXPECT_TRUE(adapter_->IsRunning());
  EXPECT_EQ(::kill(enginePid, 0), 0);
}

TEST_F(XrayNodeTest, AnEngineThatEndsAtOnceIsTriedOnceMoreThenFailsTheTestInItsOwnWords) {
  CapturedLog log;
  router_->installEngine("tests/engines/xray-scripted.sh");
  ::setenv("XRAY_SCRIPT_MODE", "exit-early", 1);
  VmessServer server;
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  NodeTestResult r = adapter_->TestNode(node, {node});
  EXPECT_EQ(r.result, "fail");
  EXPECT_EQ(r.exitIP, "");
  // Its port may have been taken: a second engine on a new one.
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(log.matching("[测试] 节点 节点1 测试内核未能在端口 ").size(), 1u)
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(
      log.matching("[测试] 节点 节点1 代理连接失败: exit status 3 (内核输出: scripted xray: giving up at once)").size(),
      1u)
      << ::testing::PrintToString(log.messages());
  // The test's own line is the only report: no crash line as if the running
  // engine had died.
  EXPECT_FALSE(log.contains("内核意外退出"));
  expectNothingLeft();

  // Engines that never listen are given up after their time and killed as
  // well, without a second start.
  ::setenv("XRAY_SCRIPT_MODE", "never-listen", 1);
  router_->xray.testReadyTimeout = 1500ms;
  rebuild();
  CapturedLog later;
  r = adapter_->TestNode(node, {node});
  EXPECT_TRUE(later.contains("[测试] 节点 节点1 代理连接失败: 等待监听 127.0.0.1:"))
      << ::testing::PrintToString(later.messages());
  EXPECT_EQ(r.result, "fail");
  EXPECT_EQ(runs().size(), 3u);
  expectNothingLeft();
}

// A UDP flow that gets the port between its choice and the engine's bind:
// the engine ends at once, and the test goes on on a new port.
TEST_F(XrayNodeTest, APortTakenBeforeTheEngineBindsItIsLeftForANewOne) {
  CapturedLog log;
  router_->installEngine("tests/engines/xray-scripted.sh");
  ::setenv("XRAY_SCRIPT_MODE", "udp-taken-once", 1);
  ::setenv("XRAY_SCRIPT_STATE", router_->root.at("/udp-taken").c_str(), 1);
  VmessServer server;
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  NodeTestResult r = adapter_->TestNode(node, {node});
  EXPECT_EQ(r.result, "ok") << ::testing::PrintToString(log.messages());
  EXPECT_EQ(r.exitIP, "127.0.0.1");
  EXPECT_EQ(runs().size(), 2u);
  const auto retried = log.matching("[测试] 节点 节点1 测试内核未能在端口 ");
  ASSERT_EQ(retried.size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_NE(retried[0].find("exit status 255 (内核输出: "), std::string::npos) << retried[0];
  EXPECT_NE(retried[0].find("bind: address already in use"), std::string::npos) << retried[0];
  EXPECT_FALSE(log.contains("代理连接失败"));
  expectNothingLeft();
}

// Xray names a user id it cannot read ("invalid UUID: …"): the log shows
// the reason, not the node's secrets.
TEST_F(XrayNodeTest, ARefusedFileIsLoggedInTheEnginesWordsWithoutTheNodesCredentials) {
  CapturedLog log;
  router_->installEngine("tests/engines/xray-scripted.sh");
  ::setenv("XRAY_SCRIPT_MODE", "refuse-outbound", 1);
  ::setenv("XRAY_SCRIPT_REFUSE_TAG", "test-proxy", 1);
  ::setenv("XRAY_SCRIPT_REFUSE_REASON", strf("common/uuid: invalid UUID: %s", kUserID).c_str(), 1);
  VmessServer server;
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  NodeTestResult r = adapter_->TestNode(node, {node});
  EXPECT_EQ(r.result, "fail");
  const auto failed = log.matching("[测试] 节点 节点1 代理连接失败: ");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_NE(failed[0].find("failed to build outbound config with tag test-proxy > infra/conf: failed to build "
                           "outbound handler for protocol vmess > common/uuid: invalid UUID: ***)"),
            std::string::npos)
      << failed[0];
  for (const auto& line : log.messages()) EXPECT_EQ(line.find(kUserID), std::string::npos) << line;
  expectNothingLeft();
}

// Shut-down ends a test at once, while the engine comes up and while the
// exit address is asked for, and nothing of it stays.
TEST_F(XrayNodeTest, AStopEndsTheTestAtOnce) {
  VmessServer server;
  // Far slower than the bound below: a stop not heard shows.
  ExitServer slowExit(60s);
  router_->xray.exitIPEndpoints = {slowExit.url("/ip")};
  rebuild();
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  for (auto stopAfter : {100ms, 2500ms}) {
    StopSignal stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(stopAfter);
      stop.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    NodeTestResult r = adapter_->TestNode(node, {node}, &stop);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(r.result, "fail") << stopAfter.count();
    EXPECT_LT(took, stopAfter + 30s) << stopAfter.count();
  }
  expectNothingLeft();
}

}  // namespace
}  // namespace korb
