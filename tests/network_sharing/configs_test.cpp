// The two korb-share configurations against golden files, and how they
// change with the egress and the LAN ranges.
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "network_sharing/sharing_configs.h"
#include "support/golden_file.h"

namespace korb {
namespace {

using nlohmann::json;

// The golden files are compared with configurations built from these fixed values, so a change
// here can require new golden files.
SelfHostedServer server() {
  SelfHostedServer s;
  s.id = 3;
  s.host = "vps.example.com";
  s.sshPort = 2222;
  return s;
}

SelfHostedNetworkShare share() {
  return {.deviceId = "dev-a",
          .deviceName = "A",
          .uuid = "0d6b5a33-2a3c-4f76-9a0e-6f2b7c1d9e41",
          .probePort = 41001,
          .port = 8443,
          .publicKey = "pub-key",
          .shortId = "ab12",
          .sni = "www.example.net"};
}

SharingEgress dualStack() {
  return {.interface = "eth1",
          .signature = "sig",
          .hasIPv4 = true,
          .hasIPv6 = true,
          .ownAddresses = {"192.168.8.1", "203.0.113.9", "2001:db8::9"}};
}

// Returns the tags in rule order, because routing takes the first rule that matches and a rule's
// position is therefore part of its meaning.
std::vector<std::string> ruleOutbounds(const json& config) {
  std::vector<std::string> out;
  for (const json& r : config["routing"]["rules"]) out.push_back(r["outboundTag"]);
  return out;
}

TEST(SharingConfigs, GoldenFiles) {
  // The ports are fixed numbers so that the dumped text is the same on each run.
  testing::expectGoldenFile(
      testing::fixturePath("network_sharing/client_config.json"),
      jsonf::dump(buildSharingClientConfig(server(), share(), dualStack(), {"192.168.8.0/24"}, 38001, 38002), 2));
  testing::expectGoldenFile(testing::fixturePath("network_sharing/control_config.json"),
                            jsonf::dump(buildSharingControlConfig(server(), dualStack(), 39001), 2));
}

TEST(SharingConfigs, DNSFollowsTheEgressFamilies) {
  // IPv4 resolvers are used whenever the egress has IPv4, even beside IPv6; the IPv6 resolver
  // appears only when IPv6 is all there is. The strategy narrows lookups to the family that
  // exists.
  struct Case {
    bool v4, v6;
    std::vector<std::string> servers;
    const char* strategy;
  } cases[] = {
      {true, true, {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}, "UseIP"},
      {true, false, {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}, "UseIPv4"},
      {false, true, {"https://[2606:4700:4700::1111]/dns-query"}, "UseIPv6"},
  };
  for (const auto& c : cases) {
    // Only the two family flags change. The own addresses keep both families, so the expected DNS
    // settings have to follow from the flags.
    SharingEgress e = dualStack();
    e.hasIPv4 = c.v4;
    e.hasIPv6 = c.v6;
    // Both configurations leave through the same egress, so they must agree on resolvers and
    // strategy.
    for (const json& config :
         {buildSharingClientConfig(server(), share(), e, {}, 1, 2), buildSharingControlConfig(server(), e, 3)}) {
      EXPECT_EQ(config["dns"]["servers"], json(c.servers));
      EXPECT_EQ(config["dns"]["queryStrategy"], c.strategy);
    }
  }
}

TEST(SharingConfigs, RuleOrderKeepsTheRouterAndPrivateRangesOut) {
  // Without LAN ranges: no "lan" rule, though the outbound stays.
  const json plain = buildSharingClientConfig(server(), share(), dualStack(), {}, 1, 2);
  EXPECT_EQ(ruleOutbounds(plain),
            (std::vector<std::string>{"probe-channel", "physical", "health", "dns-out", "block", "block", "physical"}));
  // The outbound keeps its place at index 2 without any LAN range, so the list does not shift with
  // the ranges.
  EXPECT_EQ(plain["outbounds"][2]["tag"], "lan");
  // The router's own addresses are refused before an allowed range that
  // holds one of them.
  const json lan = buildSharingClientConfig(server(), share(), dualStack(), {"192.168.8.0/24"}, 1, 2);
  const json& rules = lan["routing"]["rules"];
  // The range adds exactly one rule, between the two blocks: index 4 refuses the router's own
  // addresses, 5 allows the LAN, and 6 blocks what is left for it.
  EXPECT_EQ(ruleOutbounds(lan), (std::vector<std::string>{"probe-channel", "physical", "health", "dns-out", "block",
                                                          "lan", "block", "physical"}));
  // Each own address becomes a range of one host, /32 for IPv4 and /128 for IPv6, so its
  // neighbours in the LAN stay reachable.
  EXPECT_EQ(rules[4]["ip"], json({"192.168.8.1/32", "203.0.113.9/32", "2001:db8::9/128"}));
  EXPECT_EQ(rules[5]["ip"], json({"192.168.8.0/24"}));
  // The probe copy never carries the reverse tunnel, and changing it leaves
  // the channel alone.
  const json& channel = lan["outbounds"][5];
  const json& probe = lan["outbounds"][6];
  EXPECT_TRUE(channel["settings"].contains("reverse"));
  EXPECT_FALSE(probe["settings"].contains("reverse"));
  // The probe logs in with an id of its own but keeps the channel's stream settings, so it
  // exercises the same transport.
  EXPECT_NE(probe["settings"]["id"], channel["settings"]["id"]);
  EXPECT_EQ(probe["streamSettings"], channel["streamSettings"]);
}

}  // namespace
}  // namespace korb
