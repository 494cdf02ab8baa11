// Probing a source's nodes: the ping of a whole list (what each node keeps
// and loses, and how many pings are in flight over real ICMP), and the
// engine test of one node through the active engine.
#include "subscriptions/subscription_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <regex>

#include "core/app/app_test_support.h"
#include "subscriptions/icmp_ping.h"
#include "support/tun_echo.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// Sets only name, protocol and link. Everything else keeps its SubNode default, so a test that
// needs earlier figures adds them through testedEarlier.
SubNode sub(std::string name, std::string protocol, std::string link) {
  SubNode n;
  n.name = std::move(name);
  n.protocol = std::move(protocol);
  n.link = std::move(link);
  return n;
}

// A node as an earlier engine test and ping left it.
SubNode testedEarlier(SubNode n) {
  n.country = "ZZ";
  n.testOk = true;
  n.testResult = "ok";
  n.testIp = "203.0.113.50";
  n.pingOk = true;
  n.pingLatency = 99;
  n.connectLatency = 300;
  n.latency = 300;
  n.added = true;
  return n;
}

// The three nodes cover the three outcomes: a host that answers, a host that stays silent and a
// link no host can be read from. All start with the same old figures, so whatever differs
// afterwards comes from the ping.
TEST(PingSubscriptionNodes, EachNodeTakesPingAndCountryAndLosesItsEngineFigures) {
  std::vector<SubNode> nodes = {
      testedEarlier(sub("香港 01", "vless", "vless://id@hk.example.com:443#HK")),
      testedEarlier(sub("silent", "trojan", "trojan://pw@[2001:db8::1]:443#v6")),
      testedEarlier(sub("no server", "vmess", "vmess://not-base64")),
  };
  // The pinger may run on several threads at once, so the list of asked hosts needs a lock.
  std::mutex mu;
  std::vector<std::string> asked;
  // The pair is success and latency in milliseconds. The host arrives as a bare address:
  // [2001:db8::1] in the link is asked for as 2001:db8::1.
  NodePingTester pinger = [&](const std::string& host, std::chrono::milliseconds timeout) {
    EXPECT_EQ(timeout, 3s);
    std::lock_guard lk(mu);
    asked.push_back(host);
    return host == "hk.example.com" ? std::pair<bool, int64_t>{true, 42} : std::pair<bool, int64_t>{false, 0};
  };
  pingSubscriptionNodes(nodes, pinger);

  // Pings that run side by side finish in no fixed order, so the hosts are sorted before they are
  // compared.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"2001:db8::1", "hk.example.com"}))
      << "a link without a server is not pinged";
  // Rows follow the order of nodes, which the ping must keep. The silent node and the one without
  // a server end alike: no country, no ping.
  struct Want {
    std::string country;
    bool pingOk;
    int32_t ping;
  } want[] = {{"HK", true, 42}, {"", false, 0}, {"", false, 0}};
  for (size_t i = 0; i < nodes.size(); ++i) {
    const SubNode& n = nodes[i];
    EXPECT_EQ(n.country, want[i].country) << n.name << ": an empty inference replaces the old country";
    EXPECT_EQ(n.pingOk, want[i].pingOk) << n.name;
    EXPECT_EQ(n.pingLatency, want[i].ping) << n.name;
    EXPECT_EQ(n.testResult, "untested") << n.name;
    EXPECT_FALSE(n.testOk) << n.name;
    EXPECT_EQ(n.testIp, "") << n.name;
    EXPECT_EQ(n.connectLatency, 0) << n.name;
    EXPECT_EQ(n.latency, 0) << n.name;
    EXPECT_TRUE(n.added) << n.name << ": the copy mark is not the ping's to clear";
  }
  // With an empty list the call just has to return; nothing is read from it afterwards.
  std::vector<SubNode> none;
  pingSubscriptionNodes(none, pinger);
}

// Forty servers behind a TUN device answer after 200 ms (two never do): the
// responder never sees more than 16 echoes waiting, every node is pinged
// once, and the silent ones end untested and unanswered.
TEST(PingSubscriptionNodes, AtMostSixteenEchoesInFlight) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << ns.error();
  testing::TunEchoResponder peer(ns);
  if (!peer.ok()) GTEST_SKIP() << "no TUN device here: " << peer.error();
  std::vector<SubNode> nodes;
  for (int i = 0; i < 40; ++i) {
    const std::string host = strf("10.77.0.%d", 10 + i);
    if (i != 7 && i != 30) peer.answer(host, 200ms);
    nodes.push_back(sub(strf("n%d", i), "trojan", strf("trojan://pw@%s:443", host)));
  }
  const NodePingTester pinger = [](const std::string& host, std::chrono::milliseconds timeout) {
    return pingSubNodeHost(host, timeout);
  };
  // A socket belongs to the network namespace of the thread that opens it, and a new thread
  // inherits its creator's. The whole call therefore runs on a thread inside ns, where the TUN
  // device is.
  ns.onThread([&] { pingSubscriptionNodes(nodes, pinger); });

  // Forty requests for forty nodes also means that a silent host is not asked a second time.
  EXPECT_EQ(peer.requests(), 40u);
  EXPECT_LE(peer.maxWaiting(), 16u);
  // Each answer is held back for 200 ms, so pings sent one after another would show a maximum of
  // 1. The bound is 14 and not 16 to leave room for a slow scheduler.
  EXPECT_GE(peer.maxWaiting(), 14u) << "the pings ran side by side";
  for (size_t i = 0; i < nodes.size(); ++i) {
    const bool silent = i == 7 || i == 30;
    EXPECT_EQ(nodes[i].pingOk, !silent) << nodes[i].link;
    // The responder's delay is a floor for the latency. There is no upper bound, as a busy machine
    // may add to it.
    EXPECT_TRUE(silent ? nodes[i].pingLatency == 0 : nodes[i].pingLatency >= 200)
        << nodes[i].link << ": " << nodes[i].pingLatency;
  }
}

// The active engine as the node test sees it: its name, and a TestNode that
// records what it was asked.
class TestingKernel : public testing::ScriptedKernel, public NodeConnectionTester {
 public:
  TestingKernel(std::string name, NodeTestResult result)
      : ScriptedKernel(std::make_shared<testing::CallLog>()), name_(std::move(name)), result_(std::move(result)) {}
  std::string Name() override { return name_; }
  NodeTestResult TestNode(const ProxyNode& node, const std::vector<ProxyNode>& nodes,
                          const StopSignal* = nullptr) override {
    // Keeps a copy, so the test can look at the node after the call has returned. chainNodes adds
    // up over the calls: a total of 0 means none of them passed a chain node.
    asked.push_back(node);
    chainNodes += nodes.size();
    return result_;
  }
  std::vector<ProxyNode> asked;
  size_t chainNodes = 0;

 private:
  std::string name_;
  NodeTestResult result_;
};

TEST(TestSubscriptionNodeWithKernel, EngineTestOrPingOnly) {
  const NodeTestResult passed{"ok", "198.51.100.7", 120};
  // The failed result carries a latency of 800 on purpose: the row that uses it expects
  // connectLatency 0, so the time of a failed test must not be kept.
  const NodeTestResult failed{"fail", "", 800};
  struct Case {
    std::string what;
    std::string engine;  // "" for no engine
    NodeTestResult engineSays;
    SubNode node;
    bool engineAsked;
    SubNode want;  // the figures the node ends with (name, link untouched)
  };
  // Works on a copy, so vless and tuic stay as they are for the other rows. pingOk follows from
  // ping and latency repeats connect, while added stays true from testedEarlier.
  auto figures = [](SubNode n, std::string result, bool ok, std::string ip, int32_t ping, int32_t connect) {
    n.testResult = std::move(result);
    n.testOk = ok;
    n.testIp = std::move(ip);
    n.pingLatency = ping;
    n.pingOk = ping > 0;
    n.connectLatency = connect;
    n.latency = connect;
    return n;
  };
  const SubNode vless = testedEarlier(sub("日本 东京", "vless", "vless://id@jp.example.com:443"));
  // The protocol is in capitals here, so the choice between engine test and ping alone must not
  // depend on its case.
  const SubNode tuic = testedEarlier(sub("tuic node", "TUIC", "tuic://id:pw@jp.example.com:443"));
  Case cases[] = {
      {"passes through Xray", "xray", passed, vless, true, figures(vless, "ok", true, "198.51.100.7", 25, 120)},
      {"fails through Xray", "xray", failed, vless, true, figures(vless, "fail", false, "", 25, 0)},
      {"mihomo-only protocol under Xray: ping only", "xray", passed, tuic, false,
       figures(tuic, "untested", false, "", 25, 0)},
      {"mihomo-only protocol under mihomo", "clash", passed, tuic, true,
       figures(tuic, "ok", true, "198.51.100.7", 25, 120)},
      {"no engine", "", passed, vless, false, figures(vless, "untested", false, "", 25, 0)},
  };
  // Each row expects the ping of 25, also where the engine is asked and where its test fails: the
  // ping does not depend on the engine.
  const NodePingTester pinger = [](const std::string& host, std::chrono::milliseconds timeout) {
    EXPECT_EQ(host, "jp.example.com");
    EXPECT_EQ(timeout, 3s);
    return std::pair<bool, int64_t>{true, 25};
  };
  for (auto& c : cases) {
    // A new engine for each row, so asked and chainNodes start empty.
    auto engine = c.engine.empty() ? nullptr : std::make_shared<TestingKernel>(c.engine, c.engineSays);
    testSubscriptionNodeWithKernel(engine, c.node, 4, pinger);
    // The old ZZ must give way to JP in each row, with or without an engine, so it is set once
    // here and not in the table.
    c.want.country = "JP";
    // Compares whole nodes, which also covers name, link, protocol and the added mark.
    EXPECT_EQ(c.node, c.want) << c.what;
    if (!engine) continue;
    // ASSERT and not EXPECT: front() below must not run on an empty list.
    ASSERT_EQ(engine->asked.size(), c.engineAsked ? 1u : 0u) << c.what;
    if (!c.engineAsked) continue;
    const ProxyNode& probe = engine->asked.front();
    EXPECT_EQ(probe.link, c.node.link) << c.what;
    EXPECT_EQ(probe.id, 0) << c.what;
    // regex_match has to match the entire tag: the process id, a run of digits, then the 4 passed
    // in above. Process 1234 could give sub-test-1234-17-4.
    EXPECT_TRUE(std::regex_match(probe.outboundTag, std::regex(strf("sub-test-%d-[0-9]+-4", (int64_t)::getpid()))))
        << probe.outboundTag;
    EXPECT_EQ(engine->chainNodes, 0u) << "a subscription node has no chain hops";
  }
}

}  // namespace
}  // namespace korb
