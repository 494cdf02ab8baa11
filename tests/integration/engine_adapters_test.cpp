// What both engine adapters must do alike, held against each on its
// stand-in over Debian's v2ray: carry traffic and count it, notice an engine
// killed from outside, and test single nodes through throw-away engines that
// leave nothing behind. What only one engine does is tested beside it
// (xray_*_test.cpp, mihomo_*_test.cpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "engine_adapter_fixture.h"
#include "support/captured_log.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ExitServer;
using testing::VmessServer;

template <class Engine>
class EngineAdapters : public testing::EngineAdapterTest<Engine> {
 protected:
  // Counters include headers and the vmess framing of the body: a little
  // more than the body, never less.
  static void expectAbout(int64_t counted, int64_t body) {
    EXPECT_GE(counted, body);
    EXPECT_LT(counted, body + body / 20 + 4096);
  }
  // Node tests ask exit for the exit address.
  void askingExitAt(const ExitServer& exit) {
    Engine::deps(*this->router_).exitIPEndpoints = {exit.url("/ip")};
    this->rebuild();
  }
};

// Holds every odd UDP port of the namespace's ephemeral range, as UDP flows
// (DNS queries, relayed UDP) may hold any port of it: the odd ones are
// those bind(0) hands out for TCP.
class OddEphemeralUDPPortsHeld {
 public:
  explicit OddEphemeralUDPPortsHeld(const testing::NetNamespace& ns) {
    static constexpr const char* kHolder = R"(
import resource, socket, sys, time
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for port in range(low | 1, high + 1, 2):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", port))
        held.append(s)
    except OSError:
        s.close()
sys.stderr.write("held %d of %d\n" % (len(held), (high - (low | 1)) // 2 + 1))
sys.stderr.flush()
time.sleep(3600)
)";
    proc_.start(ns.command({"python3", "-c", kHolder}), {}, dir_.path());
    proc_.waitForStderr("held ", 60s);
  }
  // Every one of them, as the holder reports.
  bool all() const {
    int held = -1, of = -2;
    return std::sscanf(report().c_str(), "held %d of %d", &held, &of) == 2 && held == of && held > 0;
  }
  std::string report() const { return proc_.stderrText(); }

 private:
  testing::TempDir dir_;
  testing::ChildProcess proc_;
};

using Engines = ::testing::Types<testing::XrayEngine, testing::MihomoEngine>;
class EngineName {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, testing::XrayEngine> ? "Xray" : "Mihomo";
  }
};
TYPED_TEST_SUITE(EngineAdapters, Engines, EngineName);

TYPED_TEST(EngineAdapters, CarryTrafficThatTheStatisticsCountAsGrowth) {
  VmessServer server;
  ExitServer dest;
  CapturedLog log;
  const ProxyNode node = testing::vmessNode(1, server.link("n1"));
  auto st = this->start({node});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(this->adapter_->IsRunning());
  EXPECT_EQ(this->adapter_->LastExitReason(), "");
  const auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].mode, "600") << "the file holds the node's credentials";
  EXPECT_TRUE(
      log.contains(strf("%s 已启动并完成配置加载, PID=%d", TypeParam::kLogTag, static_cast<int64_t>(runs[0].pid))));

  const std::vector<ProxyNode> nodes = {node, testing::vmessNode(2, server.link("unused"))};
  auto resp = TypeParam::viaEngine(*this->router_).get(dest.url("/bytes?n=200000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(resp->body.size(), 200000u);
  auto t = this->adapter_->GetTrafficStats(nodes);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].tag, "proxy-1");
  this->expectAbout(t[0].download, 200000);
  EXPECT_GT(t[0].upload, 0);
  EXPECT_EQ(t[0].total, t[0].upload + t[0].download);
  EXPECT_EQ(t[1], (NodeTraffic{"proxy-2", 0, 0, 0}));

  // Only growth since the previous reading.
  EXPECT_EQ(this->adapter_->GetTrafficStats(nodes)[0], (NodeTraffic{"proxy-1", 0, 0, 0}));
  resp = TypeParam::viaEngine(*this->router_).get(dest.url("/bytes?n=50000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  this->expectAbout(this->adapter_->GetTrafficStats(nodes)[0].download, 50000);
}

TYPED_TEST(EngineAdapters, SeeAKilledEngineAsAnUnexpectedExit) {
  VmessServer server;
  CapturedLog log;
  const ProxyNode node = testing::vmessNode(1, server.link("n1"));
  auto st = this->start({node});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const pid_t pid = this->runs().at(0).pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The waiter marks the engine stopped, then logs: wait for both.
  const std::string logged =
      strf("%s 内核意外退出 PID=%d: 内核意外退出: signal: killed", TypeParam::kLogTag, static_cast<int64_t>(pid));
  testing::waitUntil([&] { return !this->adapter_->IsRunning() && log.contains(logged); }, 10s);
  EXPECT_FALSE(this->adapter_->IsRunning());
  EXPECT_EQ(this->adapter_->LastExitReason(), "内核意外退出: signal: killed");
  EXPECT_TRUE(log.contains(logged));
  // Failed readings give zeros for every node.
  EXPECT_EQ(this->adapter_->GetTrafficStats({node}), (std::vector<NodeTraffic>{{"proxy-1", 0, 0, 0}}));
  this->adapter_->Stop();
  EXPECT_EQ(this->adapter_->LastExitReason(), "");
  this->adapter_->Stop();  // nothing held: nothing happens
  EXPECT_FALSE(this->adapter_->IsRunning());
}

TYPED_TEST(EngineAdapters, NodeTestOfAWorkingNodeGivesTheExitAddressAndLatency) {
  VmessServer server;
  ExitServer exit(100ms);
  this->askingExitAt(exit);
  const ProxyNode node = testing::vmessNode(1, server.link("n1"));
  NodeTestResult r = this->adapter_->TestNode(node, {node});
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.exitIP, "127.0.0.1");
  EXPECT_GE(r.latencyMs, 100) << "the exit service answers after 100 ms";
  EXPECT_LT(r.latencyMs, 15000);
  EXPECT_EQ(exit.ipRequests(), 1);
  const auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].mode, "600") << "the file holds the node's credentials";
  this->expectNothingLeft();
}

// A test engine's inbound takes its port for UDP as well as TCP, and UDP
// flows may hold any port of the ephemeral range: with every odd one held,
// a working node still tests as working, at the first start.
TYPED_TEST(EngineAdapters, NodeTestOfAWorkingNodeWhileUDPFlowsHoldTheOddEphemeralPorts) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespace: " << ns.error();
  OddEphemeralUDPPortsHeld held(ns);
  ASSERT_TRUE(held.all()) << held.report();
  VmessServer server(&ns);
  ExitServer exit(0ms, &ns);
  this->askingExitAt(exit);
  CapturedLog log;
  const ProxyNode node = testing::vmessNode(1, server.link("n1"));
  const NodeTestResult r = ns.onThread([&] { return this->adapter_->TestNode(node, {node}); });
  EXPECT_EQ(r.result, "ok") << ::testing::PrintToString(log.messages());
  EXPECT_EQ(r.exitIP, "127.0.0.1");
  EXPECT_EQ(this->runs().size(), 1u) << "the first engine's port was free for it";
  this->expectNothingLeft();
}

TYPED_TEST(EngineAdapters, NodeTestOfADeadNodeFailsAndSaysWhy) {
  ExitServer exit;
  this->askingExitAt(exit);
  CapturedLog log;
  nlohmann::json v = {{"add", "127.0.0.1"},
                      {"port", std::to_string(testing::freePort())},
                      {"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                      {"aid", "0"},
                      {"net", "tcp"}};
  const ProxyNode dead = testing::vmessNode(1, "vmess://" + testing::base64(v.dump()));
  NodeTestResult r = this->adapter_->TestNode(dead, {dead});
  EXPECT_EQ(r.result, "fail");
  EXPECT_EQ(r.exitIP, "");
  EXPECT_EQ(r.latencyMs, 0);
  EXPECT_EQ(exit.ipRequests(), 0);
  EXPECT_EQ(log.matching("[测试] 节点 节点1 代理连接失败: " + exit.url("/ip")).size(), 1u)
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(this->runs().size(), 1u);
  this->expectNothingLeft();
}

TYPED_TEST(EngineAdapters, NodeTestOfAnUnusableLinkFailsWithoutAnEngine) {
  ExitServer exit;
  this->askingExitAt(exit);
  for (const auto& link : TypeParam::unusableLinks()) {
    ProxyNode node = testing::vmessNode(1, link);
    node.protocol = link.substr(0, link.find(':'));
    NodeTestResult r = this->adapter_->TestNode(node, {node});
    EXPECT_EQ(r.result, "fail") << link;
    EXPECT_EQ(r.exitIP, "") << link;
    EXPECT_EQ(r.latencyMs, 0) << link;
  }
  EXPECT_TRUE(this->runs().empty());
  EXPECT_EQ(testing::leftoverTestFiles(this->router_->root), std::vector<std::string>{});
}

}  // namespace
}  // namespace korb
