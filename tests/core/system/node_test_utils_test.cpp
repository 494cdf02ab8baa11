/*
 * Checks how a node's exit address is found and how a local port for testing a node is chosen. A
 * local HTTP server plays the address services, one good and several unusable in different ways,
 * next to a port that refuses connections. The fetch tests pass lists of these endpoints and look
 * at the address or the error that comes back. The port tests put a kernel port range into a
 * sandbox root, ask for ports and try to bind them.
 */
#include "core/system/node_test_utils.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/files.h"
#include "core/system/port_probe.h"
#include "support/local_http.h"
#include "support/test_support.h"
#include "xray/xray_manager.h"

namespace korb {
namespace {

using testing::LocalHttpServer;
using testing::TempDir;

TEST(TrimTestIP, AcceptsOnlyAnIPv4AddressAlone) {
  // An IPv4-mapped IPv6 address is unwrapped, also from hex: C000:0205 is the bytes 192, 0, 2, 5.
  // Only surrounding white space is dropped; other text beside the address, or an octet with a
  // leading zero, makes the result empty.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7\n", "203.0.113.7"},
      {"  \t198.51.100.1\r\n", "198.51.100.1"},
      {"::ffff:192.0.2.5", "192.0.2.5"},
      {"::FFFF:C000:0205", "192.0.2.5"},
      {"2001:db8::1", ""},
      {"::1", ""},
      {"", ""},
      {"   \n", ""},
      {"ip=203.0.113.7", ""},
      {"203.0.113.7 ok", ""},
      {"203.0.113.07", ""},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"example.com", ""},
      {std::string(46, '1'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimTestIP(c.in), c.want) << "input: " << c.in;
}

class ExitIPServers : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.server().Get(
        "/v4", [](const httplib::Request&, httplib::Response& r) { r.set_content("192.0.2.44\n", "text/plain"); });
    srv_.server().Get(
        "/v6", [](const httplib::Request&, httplib::Response& r) { r.set_content("2001:db8::2", "text/plain"); });
    srv_.server().Get("/html", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<b>192.0.2.44</b>", "text/html");
    });
    // The body is a valid address, so only the status can make this answer unusable.
    srv_.server().Get("/busy", [](const httplib::Request&, httplib::Response& r) {
      r.status = 503;
      r.set_content("192.0.2.44", "text/plain");
    });
    srv_.start();
    // A port that refuses connections: bound, never listened on.
    dead_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the bind lets the kernel choose a free one; getsockname then tells
    // which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(dead_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(dead_, reinterpret_cast<sockaddr*>(&a), &len);
    deadURL_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ip";
  }
  // The socket stays open until here so that no other program can be given the port and start
  // answering on it during a test.
  void TearDown() override { ::close(dead_); }
  HttpClient client() const { return HttpClient(HttpClientOptions{.timeout = std::chrono::seconds(5)}); }

  LocalHttpServer srv_;
  int dead_ = -1;
  std::string deadURL_;
};

TEST_F(ExitIPServers, FirstUsableAnswerWinsAndFailuresMoveOn) {
  // The refused connection comes first, so the address can only come from the second endpoint.
  auto ip = fetchTestExitIP(client(), {deadURL_, srv_.url("/v4")});
  ASSERT_TRUE(ip.has_value()) << ip.error().message();
  EXPECT_EQ(*ip, "192.0.2.44");

  ip = fetchTestExitIP(client(), {srv_.url("/v6"), srv_.url("/v4")});
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(*ip, "192.0.2.44");
}

TEST_F(ExitIPServers, ErrorIsTheLastEndpointsAndKeepsItsCause) {
  // An empty want means success: the first case is answered by its first endpoint, and the failing
  // one after it does no harm. In the fourth case both fail and only the second one's error is
  // reported.
  struct Case {
    std::vector<std::string> endpoints;
    std::string want;
  } cases[] = {
      {{srv_.url("/v4"), srv_.url("/busy")}, ""},
      {{srv_.url("/busy")}, srv_.url("/busy") + ": HTTP 503"},
      {{srv_.url("/v6")}, srv_.url("/v6") + ": empty or non-IPv4 response"},
      {{srv_.url("/busy"), srv_.url("/html")}, srv_.url("/html") + ": empty or non-IPv4 response"},
      {{}, "no IPv4 test endpoint configured"},
  };
  for (const auto& c : cases) {
    auto ip = fetchTestExitIP(client(), c.endpoints);
    if (c.want.empty()) {
      EXPECT_TRUE(ip.has_value());
      continue;
    }
    ASSERT_FALSE(ip.has_value());
    EXPECT_EQ(ip.error().message(), c.want);
  }

  auto ip = fetchTestExitIP(client(), {srv_.url("/v6"), deadURL_});
  ASSERT_FALSE(ip.has_value());
  EXPECT_EQ(ip.error().message().rfind(deadURL_ + ": ", 0), 0u) << ip.error().message();
  ASSERT_NE(ip.error().cause(), nullptr);
  // The message is the endpoint, a colon and the cause's own text, so the cause stays reachable as
  // an object and is also readable in the message.
  EXPECT_EQ(ip.error().message(), deadURL_ + ": " + ip.error().cause()->message());
}

TEST_F(ExitIPServers, DefaultListIsThePublicServicesUnlessTheAdapterIsGivenOthers) {
  auto defaults = testExitIPEndpoints();
  ASSERT_EQ(defaults.size(), 2u);
  for (const auto& u : defaults) EXPECT_EQ(u.rfind("https://", 0), 0u) << u;
  EXPECT_EQ(XrayEngineDeps{}.exitIPEndpoints, defaults);

  XrayEngineDeps local;
  local.exitIPEndpoints = {srv_.url("/v4")};
  auto ip = fetchTestExitIP(client(), local.exitIPEndpoints);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(*ip, "192.0.2.44");
  // Giving one adapter its own list must leave the shared defaults as they were.
  EXPECT_EQ(testExitIPEndpoints(), defaults);
}

// The engine binds the port for TCP and UDP at once (a SOCKS or mixed
// inbound relays UDP on its own port).
bool bindableForBoth(int port) {
  // Returns the descriptor still open, so the TCP socket holds the port while the UDP one is
  // tried. Both are closed only after that, whether or not the binds succeeded.
  auto bindOn = [port](int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return std::pair{fd, ok};
  };
  auto [tcp, tcpOK] = bindOn(SOCK_STREAM);
  auto [udp, udpOK] = bindOn(SOCK_DGRAM);
  ::close(tcp);
  ::close(udp);
  return tcpOK && udpOK;
}

TEST(AllocateLocalTestPort, GivesAPortFreeForTCPAndUDPOutsideTheEphemeralRange) {
  const PortSpan machine = portsAboveEphemeral(ephemeralPorts("/proc/sys/net/ipv4/ip_local_port_range"));
  // With 40000 to 60000 taken, the ports from 60001 up are used. With 40000 to 65000 only 535
  // remain above, too few, so the choice moves below, to 21000 through 39999.
  struct Case {
    std::string name, rangeFile;  // "": the machine's own
    int low, high;
  } cases[] = {
      {"above the machine's range", "", machine.first, machine.last},
      {"above a range the sandbox gives", "40000\t60000\n", 60001, 65535},
      {"below one that leaves too little above", "40000 65000\n", 21000, 39999},
      // A UDP flow may still take it; the UDP side was free when picked.
      {"a range that leaves no room: the system's pick", "1024 65535\n", 1024, 65535},
  };
  for (const auto& c : cases) {
    if (c.rangeFile.empty() && machine.empty()) continue;  // nothing above this machine's range
    testing::TempRoot root;
    if (!c.rangeFile.empty()) root.write("/proc/sys/net/ipv4/ip_local_port_range", c.rangeFile);
    std::set<int> seen;
    for (int i = 0; i < 5; ++i) {
      const int port = allocateLocalTestPort(*root.env());
      EXPECT_GE(port, c.low) << c.name;
      EXPECT_LE(port, c.high) << c.name;
      // The bind is tried after the call returned, so the allocator must not keep the port
      // occupied itself.
      EXPECT_TRUE(bindableForBoth(port)) << c.name << ": " << port;
      seen.insert(port);
    }
    // Five calls must give at least two different ports, which a fixed choice would fail.
    EXPECT_GT(seen.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace korb
