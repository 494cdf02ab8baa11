// The LAN HTTP proxy of the real service under iptables-legacy where
// ip6tables-restore is missing, so that only the IPv4 half of the kernel's
// guard can load. The router's resolver maps v6.lan to the router's own ULA
// alone (an AAAA record, no A), and a service of the router's listens
// there: an engine's direct exit that asks for IPv4 first still dials it.
// A guard that stands for IPv4 alone is no guard: the start route refuses
// to open the LAN proxy to other hosts and keeps the setting off, a setting
// saved as on earlier is not opened by the apply, and the engine serves
// every device all the same, before and after a restart. WAN clients that
// relay to the name reach nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/strf.h"
#include "lan_proxy_rig.h"
#include "service_harness.h"
#include "support/raw_client.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb::lan_proxy_guard_ipv6 {
namespace {

using namespace std::chrono_literals;
using testing::kLanProxyPort;
using testing::kWANNeighbour;
using testing::kWANRouter;
using testing::NetNamespace;
using testing::ServiceHarness;

constexpr const char* kULA = "fd00:50::1";
constexpr const char* kV6Name = "v6.lan";
constexpr int kListenerPort = 2222;
// The Xray stand-in's v2ray asks each of its DNS servers in turn before it
// dials a name they do not know through the system's resolver.
constexpr auto kAnswerWait = 45s;
const std::string kUnguarded = "内网 HTTP 代理未开启: 无法加载禁止其连接路由器本机的防火墙规则 (";

// A CONNECT to target through the LAN proxy from a WAN neighbour; returns
// once the proxy ends the tunnel or kAnswerWait has passed.
void tunnelFromWAN(const testing::LanProxyRouter& r, const std::string& target) {
  r.wan.onThread([&] {
    testing::Client c(kLanProxyPort, kWANNeighbour, kWANRouter);
    if (!c.connected() || !c.send(strf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", target, target))) return;
    const auto end = std::chrono::steady_clock::now() + kAnswerWait;
    while (std::chrono::steady_clock::now() < end && !c.closedWithin(500ms)) {
    }
  });
}

// Ten CONNECTs and ten absolute-form GETs for v6.lan from the WAN side, all
// at once: each may wait as long as a name takes.
void relayTwentyTimes(const testing::LanProxyRouter& r) {
  const std::string target = strf("%s:%d", kV6Name, kListenerPort);
  std::vector<std::thread> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&] { tunnelFromWAN(r, target); });
    clients.emplace_back([&] {
      (void)testing::viaProxy(r.wan, kWANNeighbour, kWANRouter, {.target = target, .path = "/", .wait = kAnswerWait});
    });
  }
  for (auto& t : clients) t.join();
}

class LanProxyGuardIPv6 : public testing::GuardedRouterTest, public ::testing::WithParamInterface<std::string> {
 protected:
  testing::ServiceOptions options() {
    testing::ServiceOptions o = guardedRouter(GetParam(), "ipt-no6restore");
    o.beforeStart = [this, build = o.beforeStart](const NetNamespace& router, const testing::TempRoot& root,
                                                  std::map<std::string, std::string>& env) {
      build(router, root, env);
      if (built) built = router.ip({"addr", "add", strf("%s/64", kULA), "dev", "br-lan", "nodad"});
    };
    return o;
  }

  // The engine runs and the transparent proxy carries the devices; the LAN
  // proxy is neither on nor listening.
  void expectServedWithoutTheLanProxy(ServiceHarness& svc) {
    const nlohmann::json st = ServiceHarness::json(svc.call("GET", "/api/status"));
    EXPECT_TRUE(st.value("engine_running", false)) << st.dump() << svc.log();
    EXPECT_TRUE(st.value("proxy_enabled", false)) << st.dump();
    EXPECT_FALSE(testing::waitListening(kLanProxyPort, 1s, &svc.ns())) << svc.log();
  }
};

TEST_P(LanProxyGuardIPv6, ARouterNameOnlyIPv6KnowsIsNotRelayedWithoutTheIPv6Half) {
  if (::access("/usr/sbin/iptables-legacy", X_OK) != 0) GTEST_SKIP() << "iptables-legacy is not installed";
  ServiceHarness svc(options());
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_GT(svc.logCount("回退 iptables"), 0u) << svc.log();
  testing::DnsStandIn routerResolver(svc.ns(), "127.0.0.1", {{kV6Name, kULA}});
  testing::DnsStandIn upstream(r.wan, kWANNeighbour, {});
  testing::PortListener listener(svc.ns(), kULA, kListenerPort, "router-service");
  ASSERT_TRUE(routerResolver.ok() && upstream.ok() && listener.ok());

  // The start route: refused with the reason, and the setting stays off.
  auto started = svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})");
  EXPECT_EQ(started.status, 500) << started.body;
  const std::string error = ServiceHarness::json(started).value("error", "");
  EXPECT_EQ(error.rfind(kUnguarded, 0), 0u) << started.body;
  EXPECT_NE(error.find("ip6tables-restore"), std::string::npos) << started.body;
  const nlohmann::json saved = svc.data().value("http_proxy", nlohmann::json::object());
  EXPECT_FALSE(saved.value("enabled", false)) << saved.dump();
  relayTwentyTimes(r);
  EXPECT_EQ(listener.accepted(), 0) << svc.log();
  expectServedWithoutTheLanProxy(svc);

  // A restart on a setting saved as on (while both halves stood): the
  // apply does not open it, and says why.
  svc.process().signal(SIGTERM);
  ASSERT_EQ(testing::exitCode(svc.process().wait(testing::kExitWait)), 0) << svc.log();
  nlohmann::json data = svc.data();
  data["http_proxy"] = {
      {"enabled", true}, {"listen_addr", "0.0.0.0"}, {"port", kLanProxyPort}, {"outbound_tag", "direct"}};
  svc.root().write("/etc/tandu-proxy/data.json", data.dump(), 0600);
  svc.launch();
  ASSERT_TRUE(svc.waitReady()) << svc.problem();
  const nlohmann::json st = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_NE(st.value("engine_error", "").find(kUnguarded), std::string::npos) << st.dump();
  relayTwentyTimes(r);
  EXPECT_EQ(listener.accepted(), 0) << svc.log();
  expectServedWithoutTheLanProxy(svc);
}

INSTANTIATE_TEST_SUITE_P(Engines, LanProxyGuardIPv6, ::testing::Values("xray", "clash"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace korb::lan_proxy_guard_ipv6
