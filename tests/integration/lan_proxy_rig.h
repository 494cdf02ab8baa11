// The rig of the LAN HTTP proxy's tests: a router namespace with br-lan and
// a LAN client behind it, a WAN link with its neighbour, servers on either
// side, and requests sent through the proxy as a browser or curl -x sends
// them.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/error.h"
#include "service_harness.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb::testing {

inline constexpr const char* kLANRouter = "192.168.50.1";
inline constexpr const char* kLANClient = "192.168.50.20";
inline constexpr const char* kWANRouter = "100.64.0.2";
inline constexpr const char* kWANNeighbour = "100.64.0.1";
inline constexpr int kLanProxyPort = 10910;  // the default the start route gives

// A DNS server on address:53 in ns: from answers an A record for an IPv4
// address, an AAAA record for an IPv6 one, an empty answer to other
// questions about those names, no such name otherwise.
class DnsStandIn {
 public:
  DnsStandIn(const NetNamespace& ns, const std::string& address, std::map<std::string, std::string> answers);
  ~DnsStandIn();
  bool ok() const { return bound_; }
  int questions() const { return questions_.load(); }

 private:
  void serve();

  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// A TCP listener on address:port in ns ("0.0.0.0" or "::" for every
// address of one family) that counts the connections it accepts, greets
// each with greeting (when not empty) and closes it.
class PortListener {
 public:
  PortListener(const NetNamespace& ns, const std::string& address, int port, std::string greeting = "");
  ~PortListener();
  bool ok() const { return bound_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve();

  std::string greeting_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A server out on the WAN side, at kWANNeighbour, answering "/hello".
class OutsideServer {
 public:
  explicit OutsideServer(const NetNamespace& ns);
  ~OutsideServer();
  int port() const { return port_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// The router: br-lan with a LAN client, a WAN link with its neighbour, and
// the lan and masquerading wan zones the ubus stand-in reports.
struct LanProxyRouter {
  NetNamespace lan, wan;
  TempDir ubus;

  Status build(const NetNamespace& router);
};

// A running router on engine ("xray" or "clash") whose devices all go
// direct, so nothing needs a node's server.
ServiceOptions directRouter(const std::string& engine);

// directRouter on r: its zones, kWANNeighbour as the upstream resolver the
// network scripts write, and r built into the service's namespace (the
// outcome into built) before the service starts.
ServiceOptions lanProxyRouter(const std::string& engine, LanProxyRouter& r, Status& built);

// Tests on a router whose LAN proxy the service guards, where names only
// the router's resolver knows are asked for through the proxy: skipped
// without v2ray.
class GuardedRouterTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // lanProxyRouter on r, the service and the engines it starts in a mount
  // namespace of their own that shows etc's "hosts" (localhost and the
  // lines of moreHosts) and "resolv.conf" (nameserver 127.0.0.1) at /etc.
  // The firewall the service finds: "nft", as the machine has it; "ipt",
  // an nft that cannot run, so that the service falls back on iptables;
  // "ipt-core", that and iptables-legacy without the addrtype match, as
  // core iptables on OpenWrt; "ipt-no6restore", that nft and
  // iptables-legacy with no ip6tables-restore on the service's PATH;
  // "nft-no-fib", the machine's nft, which refuses the guard's table while
  // /firewall/no-fib exists, as on a kernel without the fib module. The
  // tools that stand in are under /firewall of the root.
  ServiceOptions guardedRouter(const std::string& engine, const std::string& firewall,
                               const std::string& moreHosts = "");

  LanProxyRouter r;
  TempDir etc;
  Status built;  // how building r went
};

struct ProxyRequest {
  std::string method = "GET";
  std::string target;  // host:port
  std::string path;
  std::string headers;  // more header lines, each ending in "\r\n"
  std::string body;     // sent as JSON when not empty
  std::chrono::milliseconds wait = std::chrono::seconds(15);
};

struct ProxyAnswer {
  bool sent = false;  // the proxy took the connection and the request
  int status = 0;     // 0: no answer came
  std::string body;
};

// One request through the LAN proxy at proxy:kLanProxyPort, from a client
// at from in ns, in the absolute form a browser or curl -x sends.
ProxyAnswer viaProxy(const NetNamespace& ns, const std::string& from, const std::string& proxy,
                     const ProxyRequest& request);

}  // namespace korb::testing
