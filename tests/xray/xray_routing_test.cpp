#include "xray/xray_routing.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

using nlohmann::json;

json R(json conditions, const char* key, const char* value) {
  conditions["type"] = "field";
  conditions[key] = value;
  return conditions;
}

// Nothing but the plumbing and the domestic rules.
TEST(XrayRouting, NoGroupsNoPolicy) {
  std::vector<DeviceGroup> groups;
  PolicyMap policies;
  NodeGroupExits exits({}, {});
  std::string exit = "direct";
  std::vector<std::string> servers, dns = {"192.168.1.1"};
  DnsPolicyScope scope{.policies = {nullptr}, .groups = {}, .allPublic = false, .unmatched = true};
  std::optional<json> lan;
  auto section = buildRoutingSection({.groups = groups,
                                      .policies = policies,
                                      .globalPolicy = nullptr,
                                      .nodeGroups = exits,
                                      .defaultExitTag = exit,
                                      .serverDomains = servers,
                                      .scope = scope,
                                      .systemDNS = dns,
                                      .httpProxyRule = lan},
                                     {});
  json want = {
      {"domainStrategy", "IPIfNonMatch"},
      {"rules",
       {R({{"inboundTag", {"api-in"}}}, "outboundTag", "api"),
        R({{"inboundTag", {"tproxy-in", "tproxy-in-udp"}}, {"port", 53}}, "outboundTag", "dns-out"),
        R({{"inboundTag", {"dns-in"}}}, "outboundTag", "dns-out"),
        R({{"ip", {"192.168.1.1"}}, {"port", 53}}, "outboundTag", "direct"),
        R({{"ip", {"8.8.8.8", "1.1.1.1"}}, {"port", 443}}, "outboundTag", "block"),
        R({{"ip", {"geoip:private"}}}, "outboundTag", "direct"),
        R({{"domain", {"geosite:private"}}}, "outboundTag", "direct"),
        R({{"domain", {"geosite:cn"}}}, "outboundTag", "direct"), R({{"ip", {"geoip:cn"}}}, "outboundTag", "direct")}},
  };
  EXPECT_EQ(section, want) << section.dump(2);
}

TEST(XrayRouting, DeviceGroupRules) {
  ProxyNode a, b;
  a.id = 1, a.outboundTag = "proxy-1", b.id = 2, b.outboundTag = "proxy-2";
  NodeGroup ng;
  ng.id = 4, ng.enabled = true, ng.nodeIds = {1, 2};
  NodeGroupExits exits({ng}, {a, b});

  DeviceGroup g;
  g.enabled = true;
  g.outboundTag = "proxy-1";
  g.members = {{.ip = "10.0.0.2", .mac = "", .deviceName = ""}, {.ip = "", .mac = "m", .deviceName = ""}};
  Policy p;
  PolicyRule match, odd;
  match.ruleType = "match", match.action = "proxy", match.network = "udp";
  odd.ruleType = "domain", odd.matchValue = "x.example", odd.action = "reject";
  p.rules = {match, odd};

  auto rules = deviceGroupRules(g, &p, exits, "proxy-9");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], R({{"source", {"10.0.0.2"}}, {"network", "udp"}}, "outboundTag", "proxy-1"));
  // An action that is none of block, direct and proxy goes to the group's exit.
  EXPECT_EQ(rules[1], R({{"source", {"10.0.0.2"}}, {"domain", {"x.example"}}}, "outboundTag", "proxy-1"));
  EXPECT_EQ(rules[2], R({{"source", {"10.0.0.2"}}, {"network", "tcp,udp"}}, "outboundTag", "proxy-1"));

  g.nodeGroupId = 4;
  EXPECT_EQ(deviceGroupRules(g, nullptr, exits, "proxy-9").back(),
            R({{"source", {"10.0.0.2"}}, {"network", "tcp,udp"}}, "balancerTag", "group-4"));
  g.nodeGroupId = 5;  // not there: its own tag, else the default exit
  g.outboundTag = "";
  EXPECT_EQ(deviceGroupRules(g, nullptr, exits, "proxy-9").back(),
            R({{"source", {"10.0.0.2"}}, {"network", "tcp,udp"}}, "outboundTag", "proxy-9"));

  g.members = {{.ip = "", .mac = "m", .deviceName = ""}};
  EXPECT_TRUE(deviceGroupRules(g, &p, exits, "proxy-9").empty());
  g.allDevices = true;
  EXPECT_EQ(deviceGroupRules(g, nullptr, exits, "proxy-9").size(), 3u);
  g.enabled = false;
  EXPECT_TRUE(deviceGroupRules(g, &p, exits, "proxy-9").empty());
}

}  // namespace
}  // namespace korb
