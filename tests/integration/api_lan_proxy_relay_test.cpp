// The LAN HTTP proxy of the real service, switched on with its defaults,
// under both engines: a WAN neighbour that goes through it is refused every
// way to the router itself (loopback, the router's LAN and WAN addresses,
// localhost, IPv6 loopback, and a name the router's resolver answers with
// 127.0.0.1), so nothing it sends reaches the API and the store stays as it
// was; a LAN client still reaches a server outside through it. An address
// the router gains while the proxy runs is refused by the engine within a
// few seconds, and one it loses leaves the refusals.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "base/strf.h"
#include "lan_proxy_rig.h"
#include "service_harness.h"
#include "support/raw_client.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

// A namespace of its own: the test binary compiles its files in batches.
namespace korb::lan_proxy_relay {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::kLANClient;
using testing::kLanProxyPort;
using testing::kLANRouter;
using testing::kWANNeighbour;
using testing::kWANRouter;
using testing::NetNamespace;
using testing::ProxyAnswer;
using testing::ServiceHarness;

// The name the router's upstream resolver answers with 127.0.0.1.
constexpr const char* kRelayName = "relay.example";

// One request through the LAN proxy, with the headers the web UI's own
// requests carry.
ProxyAnswer viaProxy(const NetNamespace& ns, const std::string& from, const std::string& proxy,
                     const std::string& method, const std::string& target, const std::string& path,
                     const std::string& body = "") {
  return testing::viaProxy(ns, from, proxy,
                           {.method = method,
                            .target = target,
                            .path = path,
                            .headers = strf("X-LuCI-Request: 1\r\nOrigin: http://%s\r\n", target),
                            .body = body});
}

// The same through a CONNECT tunnel: whether anything behind target
// answered a request sent through it (the proxy may confirm the tunnel
// before its exit refuses it).
bool tunnelAnswered(const NetNamespace& ns, const std::string& from, const std::string& target) {
  return ns.onThread([&] {
    Client c(kLanProxyPort, from, kWANRouter);
    if (!c.connected() || !c.send(strf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", target, target))) return false;
    if (c.readAnswer(15s, nullptr, nullptr) != 200) return false;
    const std::string request =
        strf("GET /api/nodes HTTP/1.1\r\nHost: %s\r\nX-LuCI-Request: 1\r\nOrigin: http://%s\r\n\r\n", target, target);
    return c.send(request) && c.readAnswer(15s, nullptr, nullptr) != 0;
  });
}

// An engine, and how the owner switches the LAN proxy on. Xray with the
// defaults sends what no device group claims by the policy (here direct);
// mihomo's LAN listener takes the default node unless told "direct", and only
// a direct exit could reach the router.
struct RelayCase {
  std::string engine;
  std::string start;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.engine << " " << c.start; }

class LanProxyRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(LanProxyRelay, AWANNeighbourNeverReachesTheRouterThroughIt) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::LanProxyRouter r;
  Status built;
  const RelayCase& setup = GetParam();
  ServiceHarness svc(testing::lanProxyRouter(setup.engine, r, built));
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  // The router's upstream resolver.
  testing::DnsStandIn resolver(r.wan, kWANNeighbour, {{kRelayName, "127.0.0.1"}});
  ASSERT_TRUE(resolver.ok());
  testing::OutsideServer outside(r.wan);
  ASSERT_GT(outside.port(), 0);

  auto started = svc.call("POST", "/api/http-proxy/start", setup.start);
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testing::waitListening(kLanProxyPort, 30s, &svc.ns())) << svc.log();
  // What a takeover would change; the rest of data.json moves on its own
  // (traffic counters, schedules).
  auto watched = [&svc] {
    const nlohmann::json d = svc.data();
    return nlohmann::json{{"mobile_access", d.value("mobile_access", nlohmann::json())},
                          {"nodes", d.value("nodes", nlohmann::json::array()).size()},
                          {"http_proxy", d.value("http_proxy", nlohmann::json())}};
  };
  const nlohmann::json before = watched();

  // The LAN client's way out still works.
  const std::string outsideTarget = strf("%s:%d", kWANNeighbour, outside.port());
  auto out = viaProxy(r.lan, kLANClient, kLANRouter, "GET", outsideTarget, "/hello");
  EXPECT_EQ(out.status, 200) << out.body << svc.log()
                             << svc.root().read(setup.engine == "xray" ? "/etc/tandu-proxy/xray.json"
                                                                       : "/etc/tandu-proxy/mihomo.yaml");
  EXPECT_EQ(out.body, "outside");

  const int api = svc.port(), phone = svc.port() + 1;
  const std::vector<std::string> targets = {
      strf("127.0.0.1:%d", api),      strf("%s:%d", kLANRouter, api),   strf("%s:%d", kLANRouter, phone),
      strf("%s:%d", kWANRouter, api), strf("%s:%d", kWANRouter, phone), strf("localhost:%d", api),
      strf("[::1]:%d", api),          strf("%s:%d", kRelayName, api),   strf("0.0.0.0:%d", api),
  };
  const std::string takeover = R"({"username":"mallory","password":"x-attacker-pw"})";
  for (const auto& target : targets) {
    auto enable = viaProxy(r.wan, kWANNeighbour, kWANRouter, "POST", target, "/api/mobile/enable", takeover);
    EXPECT_NE(enable.status, 200) << target << ": " << enable.body;
    EXPECT_EQ(enable.body.find("手机访问已开启"), std::string::npos) << target << ": " << enable.body;
    auto nodes = viaProxy(r.wan, kWANNeighbour, kWANRouter, "GET", target, "/api/nodes");
    EXPECT_NE(nodes.status, 200) << target << ": " << nodes.body;
    EXPECT_FALSE(tunnelAnswered(r.wan, kWANNeighbour, target)) << target;
  }
  // The name was asked of the resolver (so the refusal is not a failed
  // lookup's), and nothing the neighbour sent changed the store.
  EXPECT_GT(resolver.questions(), 0);
  EXPECT_EQ(watched(), before);
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/mobile/status")).value("enabled", true), false);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, LanProxyRelay,
                         ::testing::Values(RelayCase{"xray", "{}"}, RelayCase{"clash", R"({"outbound_tag":"direct"})"}),
                         [](const auto& info) { return info.param.engine; });

// What came back through the proxy was the engine's own refusal: not the
// API's answer (200, or 401 to a stranger), and not a proxy that was not
// listening while its engine restarted. An engine refuses with an answer
// of its own, or by closing the connection without one (v2ray does either,
// as the request's body is still arriving or not); the API always answers.
bool engineRefused(const ProxyAnswer& a) { return a.sent && a.status != 200 && a.status != 401; }

class LanProxyNewAddress : public ::testing::TestWithParam<std::string> {};

// A DHCP or PPPoE renewal gives the router's WAN link an address after the
// LAN proxy started, with a direct exit. Within seconds the engine itself
// refuses a neighbour that names it; when the address goes, the refusals
// drop it.
TEST_P(LanProxyNewAddress, IsRefusedByTheEngineWithinSeconds) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::LanProxyRouter r;
  Status built;
  const std::string engine = GetParam();
  ServiceHarness svc(testing::lanProxyRouter(engine, r, built));
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  const std::string document = engine == "xray" ? "/etc/tandu-proxy/xray.json" : "/etc/tandu-proxy/mihomo.yaml";

  auto started = svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testing::waitListening(kLanProxyPort, 30s, &svc.ns())) << svc.log();
  const std::string reloaded = "路由器地址变化，重新生成内网 HTTP 代理的拒绝规则并重启内核";
  EXPECT_EQ(svc.logCount(reloaded), 0u) << svc.log();
  const nlohmann::json before = svc.data();
  auto watched = [](const nlohmann::json& d) {
    return nlohmann::json{{"mobile_access", d.value("mobile_access", nlohmann::json())},
                          {"nodes", d.value("nodes", nlohmann::json::array()).size()}};
  };

  constexpr const char* kRenewed = "100.64.0.9";
  const std::string target = strf("%s:%d", kRenewed, svc.port());
  ASSERT_TRUE(svc.ns().ip({"addr", "add", std::string(kRenewed) + "/24", "dev", "wan"}));
  const auto added = std::chrono::steady_clock::now();
  // Asked again and again until the engine started anew for the address
  // answers for itself: the one it replaces may fail a request on its way
  // out, which is no refusal. The old one is stopped before the new
  // document is written. What the API would answer in the meantime is read
  // only.
  auto restarted = [&] {
    if (svc.root().read(document).find(kRenewed) == std::string::npos) return false;
    const auto status = ServiceHarness::json(svc.call("GET", "/api/status"));
    return status.value("engine_status", "") == "running";
  };
  // The watch hears of the address and looks once its settle limit (3 s)
  // is over at most; a loaded machine gets a wide margin on that. The
  // engine's restart then took up to 16 s under ASan on two busy cores: its
  // bound is the engine start's own (90 s). A refusal that never comes
  // fails; a slow machine does not.
  EXPECT_TRUE(testing::waitUntil([&] { return svc.logCount(reloaded) > 0; }, 30s)) << svc.log();
  ProxyAnswer last;
  const bool refused = testing::waitUntil(
      [&] {
        if (!restarted()) return false;
        last = viaProxy(r.wan, kWANNeighbour, kWANRouter, "GET", target, "/api/nodes");
        return engineRefused(last);
      },
      90s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added);
  EXPECT_TRUE(refused) << "last answer " << last.status << ": " << last.body.substr(0, 200) << " after " << took.count()
                       << " ms\n"
                       << svc.log() << svc.root().read(document);
  if (refused) {
    std::cout << "[ refused ] " << engine << ": " << last.status << " from the engine " << took.count()
              << " ms after the address appeared\n";
  }
  EXPECT_EQ(svc.logCount(reloaded), 1u) << svc.log();

  const std::string takeover = R"({"username":"mallory","password":"x-attacker-pw"})";
  auto enable = viaProxy(r.wan, kWANNeighbour, kWANRouter, "POST", target, "/api/mobile/enable", takeover);
  EXPECT_TRUE(engineRefused(enable)) << enable.status << ": " << enable.body;
  EXPECT_EQ(enable.body.find("手机访问已开启"), std::string::npos) << enable.body;
  auto nodes = viaProxy(r.wan, kWANNeighbour, kWANRouter, "GET", target, "/api/nodes");
  EXPECT_TRUE(engineRefused(nodes)) << nodes.status << ": " << nodes.body;
  EXPECT_FALSE(tunnelAnswered(r.wan, kWANNeighbour, target));
  EXPECT_EQ(watched(svc.data()), watched(before));

  // Gone again: the next document no longer names it.
  ASSERT_TRUE(svc.ns().ip({"addr", "del", std::string(kRenewed) + "/24", "dev", "wan"}));
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        const std::string text = svc.root().read(document);
        return !text.empty() && text.find(kRenewed) == std::string::npos;
      },
      90s))
      << svc.log();
  EXPECT_TRUE(testing::waitListening(kLanProxyPort, 90s, &svc.ns())) << svc.log();
  EXPECT_EQ(svc.logCount(reloaded), 2u) << svc.log();
}

INSTANTIATE_TEST_SUITE_P(BothEngines, LanProxyNewAddress, ::testing::Values("xray", "clash"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace korb::lan_proxy_relay
