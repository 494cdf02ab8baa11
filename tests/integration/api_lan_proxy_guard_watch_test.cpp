// The kernel guard of the LAN HTTP proxy over the real service's life, with
// the Xray stand-in and a LAN proxy open to others, under nft and under
// iptables: a guard removed by hand (a firewall reload, a flush) is back
// within the proxy watch's period, told once, and the relay to the router
// fails again; where iptables lacks the addrtype match (core iptables on
// OpenWrt), switching the LAN proxy on opens it guarded and the engine keeps
// serving every device, also after a restart.
//
// The relay names the router by a name only the router's resolver knows
// (as dnsmasq answers for "*.lan"), so the engine's own refusal cannot judge
// it: whatever stops the relay is the kernel's guard.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>

#include "base/strf.h"
#include "lan_proxy_rig.h"
#include "service_harness.h"
#include "support/netns_runner.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb::lan_proxy_guard_watch {
namespace {

using namespace std::chrono_literals;
using testing::kLanProxyPort;
using testing::kLANRouter;
using testing::kWANNeighbour;
using testing::kWANRouter;
using testing::NetNamespace;
using testing::ServiceHarness;

constexpr int kListenerPort = 2222;
constexpr const char* kRouterName = "openwrt.lan";
// The Xray stand-in's v2ray asks each of its DNS servers in turn before it
// dials a name they do not know through the system's resolver.
constexpr auto kAnswerWait = 45s;
// The proxy watch looks every 10 s; a busy machine may be slow to run it.
constexpr auto kWatchBound = 30s;

// The firewall the service finds: "nft"; "ipt", iptables as the machine has
// it (nft broken); "ipt-core", iptables-legacy without the addrtype match.
using Firewall = std::string;

bool ipt(const Firewall& f) { return f != "nft"; }
// The tool the test reads the tables with: the kind the service uses.
std::string tool(const Firewall& f, const std::string& name) {
  return f == "ipt-core" ? "/usr/sbin/" + name + "-legacy" : name;
}

std::string in(const NetNamespace& ns, const std::vector<std::string>& argv) { return testing::runIn(ns.name(), argv); }

// Whether the guard stands as the service puts it: under iptables in both
// families, its jump first in OUTPUT.
bool guardStands(const NetNamespace& ns, const Firewall& fw) {
  if (!ipt(fw)) {
    return in(ns, {"nft", "list", "table", "inet", "razizizeru_guard"})
               .find("meta mark 0x000000fe fib daddr type local counter") != std::string::npos;
  }
  for (const char* t : {"iptables", "ip6tables"}) {
    const std::string rules = in(ns, {tool(fw, t), "-t", "filter", "-S"});
    const size_t output = rules.find("-A OUTPUT ");
    if (output == std::string::npos || rules.compare(output, 22, "-A OUTPUT -j TD_GUARD\n") != 0) return false;
    if (rules.find("-A TD_GUARD -o lo -m mark --mark 0xfe -j REJECT") == std::string::npos) return false;
  }
  return true;
}

// What the guard refused so far (IPv4 only under iptables, where the relay
// below goes).
long refusals(const NetNamespace& ns, const Firewall& fw) {
  if (!ipt(fw)) {
    const std::string t = in(ns, {"nft", "list", "table", "inet", "razizizeru_guard"});
    const size_t at = t.find("counter packets ");
    return at == std::string::npos ? -1 : std::atol(t.c_str() + at + 16);
  }
  const std::string t = in(ns, {tool(fw, "iptables"), "-t", "filter", "-L", "TD_GUARD", "-v", "-n", "-x"});
  const size_t at = t.find('\n', t.find("pkts"));
  return at == std::string::npos ? -1 : std::atol(t.c_str() + at + 1);
}

// A WAN neighbour's request through the LAN proxy for the router's name.
// The router's listener must see nothing; the guard's counter tells that
// the kernel, not the engine, refused.
void expectRelayRefused(const NetNamespace& ns, const testing::LanProxyRouter& r, const Firewall& fw,
                        const testing::PortListener& listener, const std::string& log) {
  const long before = refusals(ns, fw);
  auto answer =
      testing::viaProxy(r.wan, kWANNeighbour, kWANRouter,
                        {.target = strf("%s:%d", kRouterName, kListenerPort), .path = "/", .wait = kAnswerWait});
  EXPECT_TRUE(answer.sent) << log;
  EXPECT_EQ(answer.body.find("router-service"), std::string::npos) << answer.status;
  EXPECT_EQ(listener.accepted(), 0) << log;
  EXPECT_GT(refusals(ns, fw), before) << log;
}

// What a relay to the router's name meets: the router's resolver, which
// alone knows the name, the upstream one, which knows nothing, and a
// service of the router's that it must not reach.
struct RelayEnds {
  RelayEnds(const NetNamespace& router, const testing::LanProxyRouter& r)
      : routerResolver(router, "127.0.0.1", {{kRouterName, kLANRouter}}),
        upstream(r.wan, kWANNeighbour, {}),
        listener(router, kLANRouter, kListenerPort, "router-service") {}
  bool ok() const { return routerResolver.ok() && upstream.ok() && listener.ok(); }

  testing::DnsStandIn routerResolver, upstream;
  testing::PortListener listener;
};

class LanProxyGuardWatch : public testing::GuardedRouterTest, public ::testing::WithParamInterface<Firewall> {};

TEST_P(LanProxyGuardWatch, GuardRemovedByHandIsBackWithinTheWatchPeriod) {
  const Firewall fw = GetParam();
  ServiceHarness svc(guardedRouter("xray", fw));
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  RelayEnds ends(svc.ns(), r);
  ASSERT_TRUE(ends.ok());

  auto started = svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testing::waitListening(kLanProxyPort, 30s, &svc.ns())) << svc.log();
  ASSERT_TRUE(guardStands(svc.ns(), fw)) << svc.log();
  const std::string lost = strf("[Proxy] 内网 HTTP 代理防护规则缺失，已重新加载（%s）", ipt(fw) ? "ipt" : "nft");
  const size_t applies = svc.logCount("✓ 配置已应用");

  if (ipt(fw)) {
    in(svc.ns(), {tool(fw, "iptables"), "-F", "OUTPUT"});
    in(svc.ns(), {tool(fw, "ip6tables"), "-F", "OUTPUT"});
  } else {
    in(svc.ns(), {"nft", "delete", "table", "inet", "razizizeru_guard"});
  }
  ASSERT_FALSE(guardStands(svc.ns(), fw));
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::waitUntil([&] { return guardStands(svc.ns(), fw); }, kWatchBound)) << svc.log();
  const auto back = std::chrono::steady_clock::now() - removed;
  ASSERT_TRUE(testing::waitUntil([&] { return svc.logCount(lost) > 0; }, 5s)) << svc.log();
  // The watch put it back, not an apply.
  EXPECT_EQ(svc.logCount("✓ 配置已应用"), applies) << svc.log();
  RecordProperty("guard_back_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));

  expectRelayRefused(svc.ns(), r, fw, ends.listener, svc.log());

  // One more tick of the watch, seen by the transparent proxy's rules it
  // rebuilds: a guard that stands is not told of again.
  if (ipt(fw)) {
    in(svc.ns(), {"sh", "-c", strf("%s -t nat -F && %s -t nat -X", tool(fw, "iptables"), tool(fw, "iptables"))});
  } else {
    in(svc.ns(), {"nft", "delete", "table", "ip", "razizizeru"});
  }
  ASSERT_TRUE(testing::waitUntil([&] { return svc.logCount("[Proxy] 透明代理规则缺失，尝试重建") > 0; }, kWatchBound))
      << svc.log();
  EXPECT_EQ(svc.logCount(lost), 1u) << svc.log();
  EXPECT_TRUE(guardStands(svc.ns(), fw));
}

INSTANTIATE_TEST_SUITE_P(Firewalls, LanProxyGuardWatch, ::testing::Values("nft", "ipt"),
                         [](const auto& info) { return info.param; });

// Core iptables refuses -m addrtype: the LAN proxy opens guarded all the
// same, the engine serves every device, and so after a restart.
class LanProxyGuardCoreIptables : public testing::GuardedRouterTest {};

TEST_F(LanProxyGuardCoreIptables, LanProxyOpensGuardedWithoutTheAddrtypeMatch) {
  if (::access("/usr/sbin/iptables-legacy", X_OK) != 0) GTEST_SKIP() << "iptables-legacy is not installed";
  const Firewall fw = "ipt-core";
  ServiceHarness svc(guardedRouter("xray", fw));
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_GT(svc.logCount("回退 iptables"), 0u) << svc.log();
  RelayEnds ends(svc.ns(), r);
  ASSERT_TRUE(ends.ok());
  // The firewall the service sees cannot load the match.
  EXPECT_NE(in(svc.ns(), {"env", "PATH=" + svc.root().at("/firewall"), "iptables", "-A", "OUTPUT", "-m", "addrtype",
                          "--dst-type", "LOCAL", "-j", "ACCEPT"})
                .find("Couldn't load match `addrtype'"),
            std::string::npos);

  auto started = svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})");
  ASSERT_EQ(started.status, 200) << started.body << svc.log();
  EXPECT_EQ(ServiceHarness::json(started), (nlohmann::json{{"message", "内网代理已开启"}}));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "switched on" : "after a restart");
    EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/status")).value("engine_running", false), true) << svc.log();
    EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/http-proxy/status")).value("enabled", false), true);
    ASSERT_TRUE(testing::waitListening(kLanProxyPort, 30s, &svc.ns())) << svc.log();
    EXPECT_TRUE(guardStands(svc.ns(), fw)) << in(svc.ns(), {tool(fw, "iptables"), "-S"}) << svc.log();
    EXPECT_EQ(svc.logCount("防护规则加载失败"), 0u) << svc.log();
    EXPECT_EQ(svc.logCount("内网 HTTP 代理未开启"), 0u) << svc.log();
    expectRelayRefused(svc.ns(), r, fw, ends.listener, svc.log());
    if (run == 1) break;

    svc.process().signal(SIGTERM);
    ASSERT_EQ(testing::exitCode(svc.process().wait(testing::kExitWait)), 0) << svc.log();
    svc.launch();
    ASSERT_TRUE(svc.waitReady()) << svc.problem();
  }
}

}  // namespace
}  // namespace korb::lan_proxy_guard_watch
