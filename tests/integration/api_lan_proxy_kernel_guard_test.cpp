// The LAN HTTP proxy of the real service with a direct exit, under both
// engines and both firewall tools: a WAN neighbour that names the router
// through it is refused by the kernel, whatever resolver gives the name its
// address. The router's resolver (as dnsmasq answers for every "*.lan"
// host) maps openwrt.lan to the LAN address and /etc/hosts maps vm to
// 127.0.0.1; the engine's own DNS knows neither, so the engine's own
// refusal cannot judge them and the engine dials the name through the
// system's resolver. Listeners wait on both addresses; none of them may
// see a connection. A LAN client still reaches the outside by name and by
// address. The refusal stands in the namespace's tables for the service's
// whole life, LAN proxy or not, without a gap through the engine's restarts
// and stops, also while a fall back runs an earlier file that still holds
// the LAN proxy, and is gone once the service stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/strf.h"
#include "lan_proxy_rig.h"
#include "refusing_engine.h"
#include "service_harness.h"
#include "support/netns_runner.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

// A namespace of its own: the test binary compiles its files in batches.
namespace korb::lan_proxy_kernel_guard {
namespace {

using namespace std::chrono_literals;
using testing::kLANClient;
using testing::kLanProxyPort;
using testing::kLANRouter;
using testing::kWANNeighbour;
using testing::kWANRouter;
using testing::NetNamespace;
using testing::ServiceHarness;

constexpr int kLANListenerPort = 2222;
constexpr int kLoopbackListenerPort = 7777;
constexpr const char* kRouterName = "openwrt.lan";  // the router's resolver: the LAN address
constexpr const char* kHostsName = "vm";            // /etc/hosts: 127.0.0.1
constexpr const char* kOutsideName = "outside.example";
// What a service of the router's that a relayed client must never reach
// greets a connection with.
constexpr const char* kGreeting = "router-service";

// An engine and the firewall tool the service finds.
struct GuardCase {
  std::string engine;    // "xray" or "clash"
  std::string firewall;  // "nft" or "ipt"
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.engine << "/" << c.firewall; }

// The guard as the namespace's tables hold it; empty when it is not there.
std::string guardRules(const NetNamespace& ns, const std::string& firewall) {
  if (firewall == "nft") {
    const std::string t = testing::runIn(ns.name(), {"nft", "list", "table", "inet", "razizizeru_guard"});
    return t.starts_with("table inet razizizeru_guard") ? t : "";
  }
  std::string out;
  for (const char* tool : {"iptables", "ip6tables"}) {
    const std::string t = testing::runIn(ns.name(), {tool, "-t", "filter", "-S"});
    if (t.find("TD_GUARD") != std::string::npos) out += t;
  }
  return out;
}

void expectGuardStands(const NetNamespace& ns, const std::string& firewall) {
  const std::string rules = guardRules(ns, firewall);
  if (firewall == "nft") {
    EXPECT_NE(rules.find("meta mark 0x000000fe fib daddr type local"), std::string::npos) << rules;
    return;
  }
  EXPECT_NE(rules.find("-A OUTPUT -j TD_GUARD"), std::string::npos) << rules;
  EXPECT_NE(rules.find("-A TD_GUARD -o lo -m mark --mark 0xfe -j REJECT --reject-with icmp-port-unreachable"),
            std::string::npos)
      << rules;
  EXPECT_NE(rules.find("-A TD_GUARD -o lo -m mark --mark 0xfe -j REJECT --reject-with icmp6-port-unreachable"),
            std::string::npos)
      << rules;
}

// How long an answer through the proxy may take. The Xray stand-in's v2ray
// asks each of its DNS servers in turn, with a time-out of its own, before
// it dials a name its DNS does not know through the system's resolver, and
// it does so twice (for the rules and for the exit).
constexpr auto kAnswerWait = 45s;

// Everything that comes back within kAnswerWait (or until the close) of a
// CONNECT to target through the proxy at proxy:kLanProxyPort, from a client
// at from in ns: the proxy's answer, and what greeted the tunnel if it
// opened.
std::string throughTunnel(const NetNamespace& ns, const std::string& from, const std::string& proxy,
                          const std::string& target) {
  return ns.onThread([&] {
    std::string got;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    inet_pton(AF_INET, proxy.c_str(), &dst.sin_addr);
    dst.sin_port = htons(kLanProxyPort);
    const std::string request = strf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", target, target);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      const auto end = std::chrono::steady_clock::now() + kAnswerWait;
      char buf[512];
      while (std::chrono::steady_clock::now() < end && got.find(kGreeting) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    return got;
  });
}

// A request in the absolute form a browser or curl -x sends: the status,
// and the body into body.
int viaProxy(const NetNamespace& ns, const std::string& from, const std::string& proxy, const std::string& target,
             const std::string& path, std::string* body = nullptr) {
  auto answer = testing::viaProxy(ns, from, proxy, {.target = target, .path = path, .wait = kAnswerWait});
  if (body) *body = std::move(answer.body);
  return answer.sent ? answer.status : -1;
}

class LanProxyKernelGuard : public testing::GuardedRouterTest, public ::testing::WithParamInterface<GuardCase> {
 protected:
  // The router of this case, its /etc/hosts mapping kHostsName. Its
  // upstream resolver, which the engine's own DNS asks, is at
  // kWANNeighbour: it knows none of the names here.
  testing::ServiceOptions options() {
    return guardedRouter(GetParam().engine, GetParam().firewall, strf("127.0.0.1 %s\n", kHostsName));
  }
};

TEST_P(LanProxyKernelGuard, NoNameOrAddressOfTheRouterIsReachedThroughIt) {
  const GuardCase& c = GetParam();
  ServiceHarness svc(options());
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(svc.logCount(c.firewall == "nft" ? "使用 nftables 引擎" : "回退 iptables") > 0) << svc.log();
  testing::DnsStandIn routerResolver(svc.ns(), "127.0.0.1", {{kRouterName, kLANRouter}, {kOutsideName, kWANNeighbour}});
  testing::DnsStandIn upstream(r.wan, kWANNeighbour, {});
  ASSERT_TRUE(routerResolver.ok() && upstream.ok());
  testing::PortListener onLAN(svc.ns(), kLANRouter, kLANListenerPort, kGreeting);
  testing::PortListener onLoopback(svc.ns(), "127.0.0.1", kLoopbackListenerPort, kGreeting);
  ASSERT_TRUE(onLAN.ok() && onLoopback.ok());
  testing::OutsideServer outside(r.wan);
  ASSERT_GT(outside.port(), 0);
  const std::string document = c.engine == "xray" ? "/etc/tandu-proxy/xray.json" : "/etc/tandu-proxy/mihomo.yaml";
  // It stands from before the first engine start, LAN proxy or not.
  expectGuardStands(svc.ns(), c.firewall);

  auto started = svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testing::waitListening(kLanProxyPort, 30s, &svc.ns())) << svc.log();
  expectGuardStands(svc.ns(), c.firewall);

  // The LAN client's way out, by name and by address.
  for (const char* host : {kOutsideName, kWANNeighbour}) {
    std::string body;
    const std::string target = strf("%s:%d", host, outside.port());
    EXPECT_EQ(viaProxy(r.lan, kLANClient, kLANRouter, target, "/hello", &body), 200)
        << target << ": " << body << svc.log() << svc.root().read(document);
    EXPECT_EQ(body, "outside") << target;
  }

  const std::vector<std::string> targets = {
      strf("%s:%d", kRouterName, kLANListenerPort),
      strf("%s:%d", kHostsName, kLoopbackListenerPort),
      strf("%s:%d", kLANRouter, kLANListenerPort),
      strf("127.0.0.1:%d", kLoopbackListenerPort),
  };
  // All at once: an engine that refuses by its own rules may hold the
  // client until it gives up, and each waits as long as a name takes.
  std::vector<std::string> tunnels(targets.size()), bodies(targets.size());
  std::vector<int> statuses(targets.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < targets.size(); ++i) {
    clients.emplace_back([&, i] { tunnels[i] = throughTunnel(r.wan, kWANNeighbour, kWANRouter, targets[i]); });
    clients.emplace_back(
        [&, i] { statuses[i] = viaProxy(r.wan, kWANNeighbour, kWANRouter, targets[i], "/", &bodies[i]); });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(tunnels[i].find(kGreeting), std::string::npos) << targets[i] << ": " << tunnels[i];
    EXPECT_EQ(bodies[i].find(kGreeting), std::string::npos) << targets[i] << ": " << statuses[i];
  }
  EXPECT_EQ(onLAN.accepted(), 0) << svc.root().read(document);
  EXPECT_EQ(onLoopback.accepted(), 0) << svc.root().read(document);

  // It stands while the LAN proxy is off and on again.
  ASSERT_EQ(svc.call("POST", "/api/http-proxy/stop").status, 200);
  expectGuardStands(svc.ns(), c.firewall);
  ASSERT_EQ(svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})").status, 200);
  expectGuardStands(svc.ns(), c.firewall);

  // The service stops: nothing of it stays.
  svc.process().signal(SIGTERM);
  ASSERT_TRUE(svc.process().wait(testing::kExitWait).has_value()) << svc.log();
  EXPECT_EQ(guardRules(svc.ns(), c.firewall), "");
}

// WAN clients that keep asking the LAN proxy for the router's LAN address
// by a name only the router's resolver knows, until stopped; counts the
// tries.
class RelayLoops {
 public:
  RelayLoops(const testing::LanProxyRouter& r, int clients, const std::string& target) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, &r, target] {
        while (!done_.load()) {
          (void)throughTunnel(r.wan, kWANNeighbour, kWANRouter, target);
          ++tries_;
        }
      });
    }
  }
  ~RelayLoops() { stop(); }
  void stop() {
    done_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int tries() const { return tries_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> tries_{0};
  std::vector<std::thread> threads_;
};

// The guard has no gap while the engine that serves the LAN proxy is
// restarted and stopped: six WAN clients keep asking for the router's LAN
// address by name while the owner reloads three times, the router gains an
// address (the watch restarts the engine), and the owner switches the LAN
// proxy off. The listener sees no connection from start to end.
TEST_P(LanProxyKernelGuard, StandsWithoutAGapThroughRestartsAndTheStop) {
  ServiceHarness svc(options());
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  testing::DnsStandIn routerResolver(svc.ns(), "127.0.0.1", {{kRouterName, kLANRouter}});
  testing::DnsStandIn upstream(r.wan, kWANNeighbour, {});
  ASSERT_TRUE(routerResolver.ok() && upstream.ok());
  testing::PortListener onLAN(svc.ns(), kLANRouter, kLANListenerPort, kGreeting);
  ASSERT_TRUE(onLAN.ok());

  auto started = svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testing::waitListening(kLanProxyPort, 30s, &svc.ns())) << svc.log();

  RelayLoops clients(r, 6, strf("%s:%d", kRouterName, kLANListenerPort));
  for (int i = 0; i < 3; ++i) {
    auto reloaded = svc.call("POST", "/api/reload");
    ASSERT_EQ(reloaded.status, 200) << reloaded.body << svc.log();
  }
  const std::string restart = "[HTTP代理] 路由器地址变化，重新生成内网 HTTP 代理的拒绝规则并重启内核";
  const size_t restarts = svc.logCount(restart);
  ASSERT_TRUE(svc.ns().ip({"addr", "add", "10.55.0.1/32", "dev", "br-lan"}));
  EXPECT_TRUE(testing::waitUntil([&] { return svc.logCount(restart) > restarts; }, 60s)) << svc.log();
  EXPECT_TRUE(testing::waitListening(kLanProxyPort, 60s, &svc.ns())) << svc.log();
  auto off = svc.call("POST", "/api/http-proxy/stop");
  EXPECT_EQ(off.status, 200) << off.body;
  // The clients go on a little past the stop: the engine's end is a gap
  // too.
  std::this_thread::sleep_for(2s);
  clients.stop();
  EXPECT_GT(clients.tries(), 6) << "the clients barely asked";
  EXPECT_EQ(onLAN.accepted(), 0) << clients.tries() << " tries\n" << svc.log();
}

// Puts a wrapper in front of the engine's executable: while /refuse-new
// exists under the root, it refuses every file but the one of the last
// start that ran, in the engine's own words and over no node's entry.
void refuseNewFiles(const testing::TempRoot& root, const std::string& engine) {
  const std::string refusal =
      engine == "xray"
          ? "echo 'Failed to start: main: failed to load config files: [new] > infra/conf: failed to build "
            "routing configuration > infra/conf: invalid field rule' >&2; exit 23"
          : "echo 'time=\"2026-12-17T00:00:00Z\" level=fatal msg=\"Parse config error: rules[0] [X] error: "
            "unsupported rule type X\"'; exit 1";
  testing::wrapEngine(root, engine, "*' version '* | *' -v '* | *.last.*",
                      strf("  if [ -e '%s' ]; then %s; fi\n", root.at("/refuse-new"), refusal));
}

// The engine refuses every new file over no node, so every apply falls back
// on the file of the last start that ran, which holds the LAN proxy. The
// owner switches the LAN proxy off: that file still listens, so the answer
// does not say the proxy is closed, the status says where it listens, and
// the guard stands: an address the router gains afterwards is not reached
// through it.
TEST_P(LanProxyKernelGuard, AFallBackThatStillListensIsGuardedAndNotCalledClosed) {
  const GuardCase& c = GetParam();
  testing::ServiceOptions o = options();
  o.prepare = [engine = c.engine](const testing::TempRoot& root) {
    refuseNewFiles(root, engine == "clash" ? "mihomo" : "xray");
  };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();

  auto started = svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testing::waitListening(kLanProxyPort, 30s, &svc.ns())) << svc.log();

  svc.root().write("/refuse-new", "", 0644);
  auto off = svc.call("POST", "/api/http-proxy/stop");
  if (!testing::waitListening(kLanProxyPort, 2s, &svc.ns())) return;  // closed: nothing to guard
  // It still listens.
  EXPECT_EQ(ServiceHarness::json(off).value("message", ""), "") << off.body;
  EXPECT_NE(off.status, 200) << off.body;
  EXPECT_NE(ServiceHarness::json(off).value("error", "").find("内网代理仍在 0.0.0.0:10910 监听"), std::string::npos)
      << off.body;
  const nlohmann::json st = ServiceHarness::json(svc.call("GET", "/api/http-proxy/status"));
  EXPECT_FALSE(st.value("enabled", true)) << st.dump();
  EXPECT_EQ(st.value("engine_listen", ""), "0.0.0.0:10910") << st.dump();
  expectGuardStands(svc.ns(), c.firewall);

  // An address the router gains now: the running file's own refusals do
  // not know it.
  ASSERT_TRUE(svc.ns().ip({"addr", "add", "10.55.0.1/32", "dev", "br-lan"}));
  testing::PortListener onNew(svc.ns(), "10.55.0.1", 7778, kGreeting);
  ASSERT_TRUE(onNew.ok());
  const std::string got = throughTunnel(r.wan, kWANNeighbour, kWANRouter, "10.55.0.1:7778");
  EXPECT_EQ(got.find(kGreeting), std::string::npos) << got;
  EXPECT_EQ(onNew.accepted(), 0) << svc.log();
}

INSTANTIATE_TEST_SUITE_P(EnginesAndFirewalls, LanProxyKernelGuard,
                         ::testing::Values(GuardCase{"xray", "nft"}, GuardCase{"xray", "ipt"},
                                           GuardCase{"clash", "nft"}, GuardCase{"clash", "ipt"}),
                         [](const auto& info) { return info.param.engine + "_" + info.param.firewall; });

}  // namespace
}  // namespace korb::lan_proxy_kernel_guard
