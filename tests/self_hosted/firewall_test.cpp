// The entries of a server's firewall command: which ports over which
// transports, in which order, and never the SSH port.
#include <gtest/gtest.h>

#include "fixture_servers.h"
#include "self_hosted/self_hosted_firewall.h"

namespace korb {
namespace {

using testing::fixtureLink;
using Entries = std::vector<std::string>;

TEST(SelfHostedFirewall, EntriesPerProtocolInLinkOrder) {
  auto with = [](std::initializer_list<SelfHostedLink> links) {
    SelfHostedServer s = testing::fixtureServer();
    s.links = links;
    return selfHostedFirewallEntries(s);
  };
  const struct {
    const char* what;
    Entries got;
    Entries want;
  } cases[] = {
      {"no links: the Xray port", with({}), {"443/tcp"}},
      {"a vless link without a port adds nothing", with({fixtureLink(1, "vless", 0, "a")}), {"443/tcp"}},
      {"ss: TCP then UDP", with({fixtureLink(1, "ss", 8388, "a")}), {"443/tcp", "8388/tcp", "8388/udp"}},
      {"socks5 carries UDP too", with({fixtureLink(1, "socks5", 1080, "a")}), {"443/tcp", "1080/tcp", "1080/udp"}},
      {"UDP-only protocols",
       with({fixtureLink(1, "hysteria2", 8443, "a"), fixtureLink(2, "wireguard", 51820, "b")}),
       {"443/tcp", "8443/udp", "51820/udp"}},
      {"hysteria2 on the REALITY port: its UDP twin",
       with({fixtureLink(1, "hysteria2", 443, "a")}),
       {"443/tcp", "443/udp"}},
      {"one clause per port and transport",
       with({fixtureLink(1, "vmess", 10086, "a"), fixtureLink(2, "vmess", 10086, "b")}),
       {"443/tcp", "10086/tcp"}},
      {"an unknown protocol counts as TCP", with({fixtureLink(1, "quic", 9000, "a")}), {"443/tcp", "9000/tcp"}},
      {"the SSH port over TCP is never touched, its number over UDP is another socket",
       with({fixtureLink(1, "http", 22, "a"), fixtureLink(2, "wireguard", 22, "b")}),
       {"443/tcp", "22/udp"}},
      {"ports no firewall takes are left out",
       with({fixtureLink(1, "vmess", 70000, "a"), fixtureLink(2, "vmess", -5, "b")}),
       {"443/tcp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  SelfHostedServer s = testing::fixtureServer();
  s.links = {fixtureLink(1, "ss", 8388, "a")};
  const RemoteCommand cmd = selfHostedFirewallCommand(s);
  EXPECT_EQ(cmd.args, (Entries{"443/tcp", "8388/tcp", "8388/udp"}));
  EXPECT_EQ(cmd.timeout, std::chrono::seconds(90));
  EXPECT_FALSE(cmd.input);
}

}  // namespace
}  // namespace korb
