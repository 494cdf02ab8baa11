// The LAN HTTP proxy of the real service, switched on with its defaults,
// under both engines: a WAN neighbour that goes through it is refused every
// way to the router itself (loopback, the router's LAN and WAN addresses,
// localhost, IPv6 loopback, and a name the router's resolver answers with
// 127.0.0.1), so nothing it sends reaches the API and the store stays as it
// was; a LAN client still reaches a server outside through it. An address
// the router gains while the proxy runs is refused by the engine within a
// few seconds, and one it loses leaves the refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strf.h"
#include "service_harness.h"
#include "support/raw_client.h"
#include "support/ubus_standin.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

// A namespace of its own: the test binary compiles its files in batches.
namespace korb::lan_proxy_relay {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::NetNamespace;
using testing::ServiceHarness;

constexpr const char* kLANRouter = "192.168.50.1";
constexpr const char* kLANClient = "192.168.50.20";
constexpr const char* kWANRouter = "100.64.0.2";
constexpr const char* kWANNeighbour = "100.64.0.1";
constexpr int kLanProxyPort = 10910;  // the default the start route gives
// The name the router's upstream resolver answers with 127.0.0.1.
constexpr const char* kRelayName = "relay.example";

// The router's upstream resolver on the WAN side, at kWANNeighbour:53: A
// records of kRelayName are 127.0.0.1, every other question has no answer.
class UpstreamResolver {
 public:
  explicit UpstreamResolver(const NetNamespace& ns) {
    fd_ = ns.onThread([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, kWANNeighbour, &a.sin_addr);
    timeval tick{0, 100000};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~UpstreamResolver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return bound_; }
  int questions() const { return questions_.load(); }

 private:
  void serve() {
    while (!stop_) {
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      ++questions_;
      // The question's name, and its type after it.
      std::string name;
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(&q[i + 1]), q[i]);
        i += q[i] + 1u;
      }
      const size_t end = i + 5;  // the zero label, type and class
      if (end > static_cast<size_t>(n)) continue;
      const bool a = q[i + 1] == 0 && q[i + 2] == 1;
      const bool known = asciiLowerName(name) == kRelayName;
      std::string r(reinterpret_cast<const char*>(q), end);
      r[2] = static_cast<char>(0x81);  // an answer, recursion desired
      r[3] = static_cast<char>(known ? 0x80 : 0x83);
      r[6] = 0;
      r[7] = known && a ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (known && a) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      (void)::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  static std::string asciiLowerName(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// The router of the reproduction: br-lan with a LAN client, a WAN link with
// its neighbour, the lan and masquerading wan zones; every device goes
// direct (so nothing needs a node's server), with one node stored.
struct Router {
  NetNamespace lan, wan;
  testing::TempDir ubus;

  Status build(const NetNamespace& router) {
    for (const auto& step :
         std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                               {"link", "add", "br-lan", "type", "bridge"},
                                               {"addr", "add", std::string(kLANRouter) + "/24", "dev", "br-lan"},
                                               {"link", "set", "br-lan", "up"}}) {
      if (auto st = router.ip(step); !st) return st;
    }
    if (auto st = testing::vethLink(router, "lanport", "", lan, {std::string(kLANClient) + "/24"}); !st) return st;
    if (auto st = router.ip({"link", "set", "lanport", "master", "br-lan"}); !st) return st;
    return testing::vethLink(router, "wan", std::string(kWANRouter) + "/24", wan, {std::string(kWANNeighbour) + "/24"});
  }
};

testing::ServiceOptions routerOptions(const std::string& engine, Router& r, Status& built) {
  testing::ServiceOptions o = testing::runningRouter();
  auto data = nlohmann::json::parse(o.data);
  data["active_policy_id"] = 4;  // everything direct
  data["groups"][0]["policy_id"] = 4;
  o.data = data.dump(2);
  if (engine == "clash") {
    o.config = {{"proxy_engine", "clash"}, {"proxy_engine_pinned", true}};
    o.xrayEngine.clear();
    o.mihomoEngine = true;
  }
  testing::writeUbusRouter(r.ubus.path(), {{"lan", {"lan"}}, {"wan", {"wan", "wan6"}, true}},
                           {{"lan", "br-lan"}, {"wan", "wan"}, {"wan6", "wan"}});
  for (const auto& [k, v] : testing::ubusEnvironment(r.ubus.path())) o.env[k] = v;
  // The router's upstream resolver, as the network scripts write it.
  o.files["/tmp/resolv.conf.d/resolv.conf.auto"] = strf("nameserver %s\n", kWANNeighbour);
  o.beforeStart = [&r, &built](const NetNamespace& router, const testing::TempRoot&,
                               std::map<std::string, std::string>&) { built = r.build(router); };
  return o;
}

// A server out on the WAN side, at kWANNeighbour, answering "/hello".
class OutsideServer {
 public:
  explicit OutsideServer(const NetNamespace& ns) {
    srv_.Get("/hello",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("outside", "text/plain"); });
    port_ = ns.onThread([this] { return srv_.bind_to_any_port(kWANNeighbour); });
    if (port_ > 0) thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~OutsideServer() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

struct ProxyAnswer {
  bool sent = false;  // the proxy took the connection and the request
  int status = 0;     // 0: no answer came
  std::string body;
};

// One request through the LAN proxy at proxy:kLanProxyPort, from a client
// at from in ns, in the absolute form a browser or curl -x sends.
ProxyAnswer viaProxy(const NetNamespace& ns, const std::string& from, const std::string& proxy,
                     const std::string& method, const std::string& target, const std::string& path,
                     const std::string& body = "") {
  return ns.onThread([&] {
    std::string head =
        strf("%s http://%s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n", method, target, path, target);
    head += strf("X-LuCI-Request: 1\r\nOrigin: http://%s\r\n", target);
    if (!body.empty()) {
      head += strf("Content-Type: application/json\r\nContent-Length: %d\r\n", static_cast<int64_t>(body.size()));
    }
    Client c(kLanProxyPort, from, proxy);
    ProxyAnswer a;
    a.sent = c.connected() && c.send(head + "\r\n" + body);
    if (a.sent) a.status = c.readAnswer(15s, nullptr, &a.body);
    return a;
  });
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
  Router r;
  Status built;
  const RelayCase& setup = GetParam();
  ServiceHarness svc(routerOptions(setup.engine, r, built));
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  UpstreamResolver resolver(r.wan);
  ASSERT_TRUE(resolver.ok());
  OutsideServer outside(r.wan);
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
// LAN proxy started, with a direct exit. Within a few seconds the engine
// itself refuses a neighbour that names it; when the address goes, the
// refusals drop it.
TEST_P(LanProxyNewAddress, IsRefusedByTheEngineWithinSeconds) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  Router r;
  Status built;
  const std::string engine = GetParam();
  ServiceHarness svc(routerOptions(engine, r, built));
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
  ProxyAnswer last;
  const bool refused = testing::waitUntil(
      [&] {
        if (!restarted()) return false;
        last = viaProxy(r.wan, kWANNeighbour, kWANRouter, "GET", target, "/api/nodes");
        return engineRefused(last);
      },
      20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added);
  EXPECT_TRUE(refused) << "last answer " << last.status << ": " << last.body.substr(0, 200) << "\n"
                       << svc.log() << svc.root().read(document);
  EXPECT_LT(took, 10s) << "refused after " << took.count() << " ms";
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
      20s))
      << svc.log();
  EXPECT_TRUE(testing::waitListening(kLanProxyPort, 30s, &svc.ns())) << svc.log();
  EXPECT_EQ(svc.logCount(reloaded), 2u) << svc.log();
}

INSTANTIATE_TEST_SUITE_P(BothEngines, LanProxyNewAddress, ::testing::Values("xray", "clash"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace korb::lan_proxy_relay
