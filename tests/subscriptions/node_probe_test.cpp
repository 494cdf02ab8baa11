// A node's figures: which host is pinged, and the engine test and the ping
// running side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "subscriptions/icmp_ping.h"
#include "subscriptions/subscription_service.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

ProxyNode node(std::string protocol, std::string link) {
  ProxyNode n;
  n.protocol = std::move(protocol);
  n.link = std::move(link);
  return n;
}

// The host must reach the pinger without port, user part or IPv6 brackets. A failed ping counts as
// 0 even when it carries a time, as {false, 5} does, and so does a success with a time of 0 or
// below.
TEST(MeasureNodePing, PingsTheBareServerHost) {
  struct Case {
    ProxyNode node;
    std::pair<bool, int64_t> answer;
    std::string pinged;  // "" when the pinger must not be asked
    int64_t ms;
  } cases[] = {
      {node("vless", "vless://id@hk.example.com:443?security=tls#HK"), {true, 42}, "hk.example.com", 42},
      {node("trojan", "trojan://pw@[2001:db8::1]:443#v6"), {true, 7}, "2001:db8::1", 7},
      {node("vless", "vless://id@hk.example.com:443"), {false, 5}, "hk.example.com", 0},
      {node("vless", "vless://id@hk.example.com:443"), {true, -1}, "hk.example.com", 0},
      {node("vless", "vless://id@hk.example.com:443"), {true, 0}, "hk.example.com", 0},
      {node("vmess", "vmess://not-base64!"), {true, 9}, "", 0},
      {node("", "no address here"), {true, 9}, "", 0},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so a pinger that was never called leaves "" and matches the
    // cases that expect no ping.
    std::string asked;
    NodePingTester pinger = [&](const std::string& host, std::chrono::milliseconds timeout) {
      asked = host;
      EXPECT_EQ(timeout, 3s);
      return c.answer;
    };
    EXPECT_EQ(measureNodePing(c.node, 3s, pinger), c.ms) << c.node.link;
    EXPECT_EQ(asked, c.pinged) << c.node.link;
  }
  // Without a pinger the result is 0, even though the link has a usable host.
  EXPECT_EQ(measureNodePing(node("vless", "vless://id@h:1"), 3s, nullptr), 0);
}

// Stands in for the engine: it returns a preset result and notes how many nodes it was given. The
// during hook lets a test hold the call open while something else runs.
class FakeTester : public NodeConnectionTester {
 public:
  NodeTestResult result;
  std::chrono::milliseconds delay{0};
  size_t nodesSeen = 0;
  // Runs while the test holds; none: after the delay.
  std::function<void()> during;
  NodeTestResult TestNode(const ProxyNode&, const std::vector<ProxyNode>& nodes, const StopSignal* = nullptr) override {
    nodesSeen = nodes.size();
    if (during) {
      during();
    } else {
      std::this_thread::sleep_for(delay);
    }
    return result;
  }
};

// Two parties that each wait (boundedly) for the other to have started:
// both see the other only when they run at the same time.
class Rendezvous {
 public:
  // True when the other party arrived while this one waited.
  bool meet() {
    // Counting comes before waiting, so the second party finds 2 at once. Were the two run one
    // after the other, the first would wait ten seconds at 1 and return false, while the second
    // would still return true; a test therefore has to check both answers. The count is never
    // reset, so one object serves one meeting.
    ++arrived_;
    return testing::waitUntil([this] { return arrived_.load() == 2; }, std::chrono::seconds(10));
  }

 private:
  std::atomic<int> arrived_{0};
};

TEST(MeasureNodeLatencies, PingAndEngineTestOverlap) {
  FakeTester tester;
  tester.result = {"ok", "203.0.113.9", 180};
  Rendezvous both;
  // Atomic because the two callbacks set them from whatever threads the measurement runs them on.
  std::atomic<bool> testerMet{false}, pingMet{false};
  tester.during = [&] { testerMet = both.meet(); };
  NodePingTester ping = [&](const std::string&, std::chrono::milliseconds) {
    pingMet = both.meet();
    return std::pair<bool, int64_t>{true, 35};
  };
  ProxyNode n = node("vless", "vless://id@h.example:443");
  // The list holds the node twice so that the count seen by the tester, 2, differs from the single
  // node being measured.
  NodeLatencies m = measureNodeLatencies(&tester, n, {n, n}, 3s, ping);
  EXPECT_TRUE(testerMet && pingMet) << "the two ran at once";
  EXPECT_EQ(m.result, "ok");
  EXPECT_EQ(m.exitIP, "203.0.113.9");
  EXPECT_EQ(m.pingMs, 35);
  EXPECT_EQ(m.connectMs, 180);
  EXPECT_EQ(tester.nodesSeen, 2u) << "the node list reaches the engine for chain hops";
}

TEST(MeasureNodeLatencies, LatencyCountsOnlyWithOkAndNoTesterLeavesItUntested) {
  NodePingTester ping = [](const std::string&, std::chrono::milliseconds) {
    return std::pair<bool, int64_t>{true, 12};
  };
  ProxyNode n = node("vless", "vless://id@h.example:443");
  FakeTester failing;
  // The 999 is there to be dropped: a latency next to a result other than "ok" must come out as 0,
  // while the ping's 12 ms is kept.
  failing.result = {"fail", "", 999};
  NodeLatencies m = measureNodeLatencies(&failing, n, {}, 3s, ping);
  EXPECT_EQ(m.result, "fail");
  EXPECT_EQ(m.connectMs, 0);
  EXPECT_EQ(m.pingMs, 12);

  // With no tester the ping still runs and reports its 12 ms; only the engine's figures stay at
  // their untested values.
  m = measureNodeLatencies(nullptr, n, {}, 3s, ping);
  EXPECT_EQ(m.result, "untested");
  EXPECT_EQ(m.exitIP, "");
  EXPECT_EQ(m.connectMs, 0);
  EXPECT_EQ(m.pingMs, 12);
}

}  // namespace
}  // namespace korb
