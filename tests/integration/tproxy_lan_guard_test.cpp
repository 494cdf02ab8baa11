// The LAN guard against the real kernel, with nft, iptables-legacy and
// iptables-nft in a network namespace of the test's own: a connection that
// carries the LAN HTTP proxy's mark is refused toward every address of the
// router (loopback, LAN, WAN, IPv6, one added after the guard went in) and
// nowhere else; the engines' own mark and unmarked connections pass. The
// transparent proxy's rules leave it standing; Disable removes it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strf.h"
#include "core/engine/socket_marks.h"
#include "lan_proxy_rig.h"
#include "tproxy_test_env.h"

namespace korb::lan_guard_kernel {
namespace {

using testing::FirewallRouter;
using testing::NetNamespace;
using testing::ToolDir;

constexpr int kPort = 2323;

// "connected", or why the connect from ns with this socket mark failed.
std::string connectWithMark(const NetNamespace& ns, const std::string& address, int mark) {
  return ns.onThread([&]() -> std::string {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
    timeval limit{3, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    int rc = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(kPort);
      inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    const std::string out = rc == 0 ? "connected" : std::string(std::strerror(errno));
    ::close(fd);
    return out;
  });
}

class TProxyLanGuard : public ::testing::TestWithParam<std::string> {
 protected:
  // nft from the machine's path, or only the iptables of the chosen kind.
  void SetUp() override {
    if (GetParam() != "nft") {
      const std::string kind = GetParam().substr(std::string("iptables-").size());
      tools_.link("iptables", "/usr/sbin/iptables-" + kind);
      tools_.link("ip6tables", "/usr/sbin/ip6tables-" + kind);
    }
  }
  std::string toolDir() const { return GetParam() == "nft" ? "" : tools_.path(); }
  std::string backend() const { return GetParam() == "nft" ? "nft" : "ipt"; }

  ToolDir tools_;
};

TEST_P(TProxyLanGuard, RefusesTheMarkTowardEveryAddressOfTheRouterOnly) {
  FirewallRouter r(toolDir());
  if (!r.ready()) GTEST_SKIP() << "cannot create a network namespace here: " << r.ns.error();
  if (GetParam() != "nft" && ::access(("/usr/sbin/" + GetParam()).c_str(), X_OK) != 0) {
    GTEST_SKIP() << GetParam() << " is not installed";
  }
  ASSERT_EQ(r.proxy->detectEngine(), backend());
  r.proxy->setEngine(backend());
  NetNamespace outside;
  ASSERT_TRUE(r.ns.ip({"addr", "add", "192.168.50.1/24", "dev", "br-lan"}));
  ASSERT_TRUE(r.ns.ip({"addr", "add", "fd00:50::1/64", "dev", "br-lan", "nodad"}));
  ASSERT_TRUE(testing::vethLink(r.ns, "wan", "100.64.0.2/24", outside, {"100.64.0.1/24"}));
  testing::PortListener router4(r.ns, "0.0.0.0", kPort), router6(r.ns, "::", kPort), peer(outside, "0.0.0.0", kPort);
  ASSERT_TRUE(router4.ok() && router6.ok() && peer.ok());
  const std::vector<std::string> routerAddresses = {"127.0.0.1", "192.168.50.1", "100.64.0.2", "::1", "fd00:50::1"};
  const std::string refused = "Connection refused";

  // Without the guard the mark goes anywhere.
  EXPECT_EQ(connectWithMark(r.ns, "192.168.50.1", kLanRelayMark), "connected");

  (void)r.proxy->EnsureLanGuard();
  // The transparent proxy's rules, loaded after it, leave it as it is.
  ASSERT_TRUE(r.proxy->Enable({}));
  ASSERT_TRUE(r.ns.ip({"addr", "add", "10.77.0.1/32", "dev", "br-lan"}));  // gained later
  for (const auto& address : routerAddresses) {
    EXPECT_EQ(connectWithMark(r.ns, address, kLanRelayMark), refused) << address;
    EXPECT_EQ(connectWithMark(r.ns, address, kBypassMark), "connected") << address;
    EXPECT_EQ(connectWithMark(r.ns, address, 0), "connected") << address;
  }
  EXPECT_EQ(connectWithMark(r.ns, "10.77.0.1", kLanRelayMark), refused);
  EXPECT_EQ(connectWithMark(r.ns, "100.64.0.1", kLanRelayMark), "connected");
  EXPECT_TRUE(r.log.contains(strf("[Proxy] 内网 HTTP 代理的直连出口已禁止连接路由器本机（%s）", backend())));

  // Set again (an engine restart) and then off: one guard, then none.
  (void)r.proxy->EnsureLanGuard();
  EXPECT_EQ(connectWithMark(r.ns, "127.0.0.1", kLanRelayMark), refused);
  if (backend() == "ipt") {
    const std::string out = r.run({"iptables", "-t", "filter", "-S", "OUTPUT"});
    EXPECT_EQ(out.find("TD_GUARD"), out.rfind("TD_GUARD")) << out;
  }
  (void)r.proxy->EnsureLanGuard();  // the router's own proxy
  EXPECT_EQ(connectWithMark(r.ns, "127.0.0.1", kLanRelayMark), "connected");

  // Disable takes it with the proxy rules.
  (void)r.proxy->EnsureLanGuard();
  EXPECT_EQ(connectWithMark(r.ns, "::1", kLanRelayMark), refused);
  r.proxy->Disable();
  EXPECT_EQ(connectWithMark(r.ns, "::1", kLanRelayMark), "connected");
  EXPECT_EQ(connectWithMark(r.ns, "192.168.50.1", kLanRelayMark), "connected");
  if (backend() == "nft") {
    EXPECT_EQ(r.ruleset(), "");
  } else {
    for (const char* tool : {"iptables", "ip6tables"}) {
      const std::string out = r.run({tool, "-t", "filter", "-S"});
      EXPECT_EQ(out.find("TD_GUARD"), std::string::npos) << out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, TProxyLanGuard, ::testing::Values("nft", "iptables-legacy", "iptables-nft"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

}  // namespace
}  // namespace korb::lan_guard_kernel
