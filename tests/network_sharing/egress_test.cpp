// The egress lookup over route tables as "ip" prints them; the same lookup
// over a real namespace is in the integration tests.
#include <gtest/gtest.h>

#include "network_sharing/sharing_egress.h"
#include "support/scripted_runner.h"

namespace korb {
namespace {

using testing::ScriptedRunner;

// Runs the real lookup with a scripted "ip" command. The family flag is expected right after the
// program name: "-4" gets the first table and anything else the second. Both calls succeed, so an
// empty string means a family without routes, not a failed command.
Result<SharingEgress> lookup(const std::string& v4, const std::string& v6, const std::vector<SystemInterface>& ifs) {
  ScriptedRunner runner;
  runner.on("ip", [&](const Command& c) {
    CommandResult r;
    r.exitCode = 0;
    r.out = c.argv.at(1) == "-4" ? v4 : v6;
    return r;
  });
  return physicalSharingNetwork(runner, ifs);
}

// Each entry is a name, whether it is up, and its addresses with prefix lengths. utun0, Mihomo and
// korb0 are up, so they can only be passed over as tunnels, while wan2 is passed over for being
// down. A later test changes eth1 by its index 2.
const std::vector<SystemInterface> kInterfaces = {
    {"lo", true, {"127.0.0.1/8"}},
    {"eth0", true, {"192.168.1.1/24", "fd00::1/64"}},
    {"eth1", true, {"100.64.3.7/10", "2001:db8::7/64"}},
    {"wan2", false, {"10.1.1.2/24"}},
    {"utun0", true, {}},
    {"Mihomo", true, {}},
    {"korb0", true, {}},
};

// IPv4 picks the interface first, and IPv6 then counts only if its default route uses that same
// interface. IPv6 picks the interface only when IPv4 offers none. In the first case utun0, Mihomo
// and wan2 drop out in turn, which leaves eth1.
TEST(SharingEgress, TheDefaultRouteDecides) {
  struct Case {
    const char* what;
    std::string v4, v6;
    std::string iface;
    bool hasV4, hasV6;
  } cases[] = {
      {"tunnels and a down interface are passed over",
       "default dev utun0 scope link\ndefault dev Mihomo\ndefault via 10.1.1.1 dev wan2\n"
       "default via 100.64.0.1 dev eth1 proto static metric 10\n",
       "", "eth1", true, false},
      {"an IPv6 default through another interface does not count", "default via 100.64.0.1 dev eth1\n",
       "default via fe80::1 dev eth0 metric 1024 pref medium\n", "eth1", true, false},
      {"IPv6 through the same interface", "default via 100.64.0.1 dev eth1\n", "default via fe80::1 dev eth1\n", "eth1",
       true, true},
      {"only IPv6", "", "default dev korb0\ndefault via fe80::1 dev eth0\n", "eth0", false, true},
      {"a route to a missing interface, then a usable one", "default via 1.2.3.4 dev gone0\ndefault dev eth0\n", "",
       "eth0", true, false},
  };
  for (const auto& c : cases) {
    auto e = lookup(c.v4, c.v6, kInterfaces);
    // Stops before the result is dereferenced, which is valid only when the lookup succeeded.
    ASSERT_TRUE(e) << c.what << ": " << e.error().message();
    EXPECT_EQ(e->interface, c.iface) << c.what;
    EXPECT_EQ(e->hasIPv4, c.hasV4) << c.what;
    EXPECT_EQ(e->hasIPv6, c.hasV6) << c.what;
  }
}

// The second case has a route through the usable eth0, but it is not a default route. In the
// third, wan2 is down and the IPv6 line ends after "dev" without naming an interface. All three
// give the same error.
TEST(SharingEgress, NoUsableRoute) {
  for (const auto& [v4, v6] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"default dev utun0\n10.0.0.0/8 dev eth0\n", ""},
           {"default via 10.1.1.1 dev wan2\n", "default via fe80::1 dev\n"},
       }) {
    auto e = lookup(v4, v6, kInterfaces);
    ASSERT_FALSE(e) << v4;
    EXPECT_EQ(e.error().message(), "没有可用的本机默认出口");
  }
}

TEST(SharingEgress, TheSignatureFollowsRoutesAndAddresses) {
  const std::string route = "default via 100.64.0.1 dev eth1\n";
  auto base = lookup(route, "", kInterfaces);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->signature, "eth1100.64.3.7/10|2001:db8::7/64|default via 100.64.0.1 dev eth1");
  // Every address of the router, not only the egress's, is its own.
  EXPECT_EQ(base->ownAddresses,
            (std::vector<std::string>{"10.1.1.2", "100.64.3.7", "127.0.0.1", "192.168.1.1", "2001:db8::7", "fd00::1"}));

  // The interface and its addresses stay the same here, so only the route text can make this
  // signature differ.
  auto otherGateway = lookup("default via 100.64.0.254 dev eth1\n", "", kInterfaces);
  auto moreAddresses = kInterfaces;
  // This is eth1 in a copy of the table, so the shared one stays intact for the last lookup.
  moreAddresses[2].addresses.push_back("100.64.3.8/10");
  auto newAddress = lookup(route, "", moreAddresses);
  ASSERT_TRUE(otherGateway && newAddress);
  EXPECT_NE(otherGateway->signature, base->signature);
  EXPECT_NE(newAddress->signature, base->signature);
  // Equal input must give an equal signature, or a comparison would report a change where there is
  // none.
  auto same = lookup(route, "", kInterfaces);
  EXPECT_EQ(same->signature, base->signature);
}

}  // namespace
}  // namespace korb
