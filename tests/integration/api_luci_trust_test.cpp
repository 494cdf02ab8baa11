// Which LuCI pages the real service trusts, seen from clients in namespaces
// of their own behind the router's interfaces: a LAN bridge, a VPN server's
// tunnel in the lan zone and the WAN side; and which Host names are the
// router's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strf.h"
#include "base/strings.h"
#include "service_harness.h"
#include "support/ubus_standin.h"

namespace korb {
namespace {

using testing::curlIn;
using testing::NetNamespace;
using testing::ServiceHarness;

// A veth pair from the router to a client namespace, each end addressed.
void connect(const NetNamespace& router, const std::string& routerEnd, const std::string& routerAddr,
             const NetNamespace& client, const std::string& clientAddr) {
  // The client's end is created straight inside its namespace under the fixed name up0, so a
  // client namespace can be connected only once. A failed ASSERT here returns from this helper
  // alone; the caller goes on to its next step.
  ASSERT_TRUE(router.ip({"link", "add", routerEnd, "type", "veth", "peer", "name", "up0", "netns", client.name()}));
  // An empty address leaves the router's end bare, for a port that joins a bridge which holds the
  // address itself.
  if (!routerAddr.empty()) {
    ASSERT_TRUE(router.ip({"addr", "add", routerAddr, "dev", routerEnd}));
  }
  ASSERT_TRUE(router.ip({"link", "set", routerEnd, "up"}));
  ASSERT_TRUE(client.ip({"addr", "add", clientAddr, "dev", "up0"}));
  ASSERT_TRUE(client.ip({"link", "set", "up0", "up"}));
}

std::string hostName() {
  // Zero-filled, with one byte less offered to gethostname, so even a name cut to fit stays
  // terminated.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return asciiLower(name);
}

TEST(APILuCITrust, InnerInterfacesAndTheRoutersOwnNames) {
  // Declared ahead of the service because the beforeStart lambda captures them by reference; they
  // are also destroyed after it.
  NetNamespace lan, vpn, wan;
  testing::TempDir ubus;
  // A road-warrior VPN server in the lan zone; the WAN masquerades.
  testing::writeUbusRouter(ubus.path(), {{"lan", {"lan", "vpn"}}, {"wan", {"wan"}, true}},
                           {{"lan", "br-lan"}, {"vpn", "wg0"}, {"wan", "wan"}});
  // The configured name has capitals and a trailing dot, while the table below asks for
  // "router.home.example": the 200 there needs both differences to be ignored.
  ServiceHarness svc(
      {.config = {{"luci_host_names", {"Router.Home.Example."}}},
       .luciPages = true,
       .env = testing::ubusEnvironment(ubus.path()),
       .beforeStart = [&](const NetNamespace& router, const testing::TempRoot&, std::map<std::string, std::string>&) {
         ASSERT_TRUE(lan.ok() && vpn.ok() && wan.ok());
         ASSERT_TRUE(router.ip({"link", "add", "br-lan", "type", "bridge"}));
         ASSERT_TRUE(router.ip({"addr", "add", "192.168.50.1/24", "dev", "br-lan"}));
         ASSERT_TRUE(router.ip({"link", "set", "br-lan", "up"}));
         connect(router, "lanport", "", lan, "192.168.50.20/24");
         ASSERT_TRUE(router.ip({"link", "set", "lanport", "master", "br-lan"}));
         connect(router, "wg0", "10.9.0.1/24", vpn, "10.9.0.2/24");
         // The WAN neighbour sits in a CGNAT range: private-looking, never trusted.
         connect(router, "wan", "100.64.0.2/24", wan, "100.64.0.1/24");
         ASSERT_TRUE(router.ip({"route", "add", "default", "via", "100.64.0.1"}));
       }});
  START_OR_SKIP(svc);
  // Written once the service is up, so the 200 for "myrouter.example" needs the file to be read at
  // run time and its capitals ignored.
  ASSERT_TRUE(
      writeFile(svc.root().at("/etc/hosts"), "192.168.50.1 MyRouter.example\n192.168.50.77 nas.example\n", 0644));

  // Connects to addr while Host and Origin both name host, as a browser does after a name resolves
  // to the router. The two headers always agree, so a 401 comes from the name or the source, not
  // from a mismatch between them.
  auto ask = [&](const NetNamespace& from, const std::string& addr, const std::string& host) {
    const std::string hostPort = strf("%s:%d", host, svc.port());
    auto a = curlIn(from,
                    {"-H", "X-LuCI-Request: 1", "-H", "Host: " + hostPort, "-H", "Origin: http://" + hostPort,
                     "--connect-timeout", "5"},
                    strf("http://%s:%d/api/status", addr, svc.port()));
    return a.status;
  };
  struct Case {
    const char* what;
    const NetNamespace* from;
    std::string addr, host;
    int status;
  } cases[] = {
      {"LAN client on the router's LAN address", &lan, "192.168.50.1", "192.168.50.1", 200},
      {"VPN peer on the tunnel address", &vpn, "10.9.0.1", "10.9.0.1", 200},
      {"WAN neighbour", &wan, "100.64.0.2", "100.64.0.2", 401},
      {"the router's mDNS name", &lan, "192.168.50.1", hostName() + ".local", 200},
      {"a name from config.json", &lan, "192.168.50.1", "router.home.example", 200},
      {"a name the hosts file gives the router", &lan, "192.168.50.1", "myrouter.example", 200},
      {"a name the hosts file gives another host", &lan, "192.168.50.1", "nas.example", 401},
      {"a rebound name", &vpn, "10.9.0.1", "rebind.example", 401},
      {"a rebound name again", &vpn, "10.9.0.1", "rebind.example", 401},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(*c.from, c.addr, c.host), c.status) << c.what;

  // Read after the last request, since the counts below work on this one copy.
  const std::string log = svc.logFile();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // The table asks for this name twice, yet one line is expected: a repeated refusal is not logged
  // again.
  EXPECT_EQ(count("拒绝 LuCI 请求: Host \"rebind.example\" 不是路由器自己的名称"), 1) << log;
  EXPECT_EQ(count("luci_host_names"), 2) << log;  // rebind.example and nas.example
  EXPECT_EQ(count("拒绝 LuCI 请求: 来源 \"100.64.0.1\""), 1) << log;
}

}  // namespace
}  // namespace korb
