#include "xray/xray_routing.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"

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
  XrayNodeOutbounds written;
  NodeGroupExits nodeGroups({}, {}, written);
  DefaultExit block{{"outboundTag", "block"}, kBlockShown};
  XrayExitResolver exits{.nodeGroups = nodeGroups, .outbounds = written, .defaultExit = block};
  std::vector<std::string> servers, dns = {"192.168.1.1"};
  DnsPolicyScope scope{.policies = {nullptr}, .groups = {}, .allPublic = false, .unmatched = true};
  std::optional<json> lan;
  auto section = buildRoutingSection({.groups = groups,
                                      .policies = policies,
                                      .globalPolicy = nullptr,
                                      .exits = exits,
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
  XrayNodeOutbounds written;
  for (const char* tag : {"proxy-1", "proxy-2", "proxy-9"}) written.written(tag);
  NodeGroupExits nodeGroups({ng}, {a, b}, written);
  DefaultExit fallback{{"outboundTag", "[proxy-9]"}, "proxy-9"};
  XrayExitResolver exits{.nodeGroups = nodeGroups, .outbounds = written, .defaultExit = fallback};

  DeviceGroup g;
  g.enabled = true;
  g.outboundTag = "proxy-1";
  g.members = {{.ip = "10.0.0.2", .mac = "", .deviceName = ""}, {.ip = "", .mac = "m", .deviceName = ""}};
  Policy p;
  PolicyRule match, odd;
  match.ruleType = "match", match.action = "proxy", match.network = "udp";
  odd.ruleType = "domain", odd.matchValue = "x.example", odd.action = "reject";
  p.rules = {match, odd};

  auto rules = deviceGroupRules(g, &p, exits);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], R({{"source", {"10.0.0.2"}}, {"network", "udp"}}, "outboundTag", "[proxy-1]"));
  // An action that is none of block, direct and proxy goes to the group's exit.
  EXPECT_EQ(rules[1], R({{"source", {"10.0.0.2"}}, {"domain", {"x.example"}}}, "outboundTag", "[proxy-1]"));
  EXPECT_EQ(rules[2], R({{"source", {"10.0.0.2"}}, {"network", "tcp,udp"}}, "outboundTag", "[proxy-1]"));

  g.nodeGroupId = 4;
  EXPECT_EQ(deviceGroupRules(g, nullptr, exits).back(),
            R({{"source", {"10.0.0.2"}}, {"network", "tcp,udp"}}, "balancerTag", "group-4"));
  g.nodeGroupId = 5;  // not there: its own tag, else the default exit
  g.outboundTag = "";
  EXPECT_EQ(deviceGroupRules(g, nullptr, exits).back(),
            R({{"source", {"10.0.0.2"}}, {"network", "tcp,udp"}}, "outboundTag", "[proxy-9]"));

  g.members = {{.ip = "", .mac = "m", .deviceName = ""}};
  EXPECT_TRUE(deviceGroupRules(g, &p, exits).empty());
  g.allDevices = true;
  EXPECT_EQ(deviceGroupRules(g, nullptr, exits).size(), 3u);
  g.enabled = false;
  EXPECT_TRUE(deviceGroupRules(g, &p, exits).empty());
}

// An exit the file holds no outbound for is never named: the group counts as
// one without an exit, and the replacement is noted with the reason.
TEST(XrayRouting, ExitWithoutOutboundFallsToTheDefaultExit) {
  XrayNodeOutbounds written;
  written.written("proxy-1");
  written.refused("proxy-2", "tuic 协议仅 mihomo 内核支持");
  NodeGroupExits nodeGroups({}, {}, written);
  LostExits lost("[Xray]");
  struct Case {
    const char* name;
    DefaultExit fallback;
    const char* want;
    const char* note;
  } cases[] = {
      {"default node usable",
       {{"outboundTag", "[proxy-1]"}, "proxy-1"},
       "[proxy-1]",
       "设备组 kids 的出口 proxy-2 不可用（tuic 协议仅 mihomo 内核支持），改用 proxy-1"},
      {"nothing usable",
       {{"outboundTag", "block"}, kBlockShown},
       "block",
       "设备组 kids 的出口 proxy-2 不可用（tuic 协议仅 mihomo 内核支持），改用 block（阻断）"},
  };
  DeviceGroup g;
  g.name = "kids";
  g.enabled = true;
  g.allDevices = true;
  g.outboundTag = "proxy-2";
  for (const auto& c : cases) {
    XrayExitResolver exits{.nodeGroups = nodeGroups, .outbounds = written, .defaultExit = c.fallback, .lost = &lost};
    EXPECT_EQ(exits.forGroup(g), (RuleTarget{"outboundTag", c.want})) << c.name;
    EXPECT_EQ(exits.ownExit(g), std::nullopt) << c.name;
    EXPECT_EQ(lost.entries().back(), c.note) << c.name;
  }
  g.outboundTag = "proxy-3";  // no node in use carries it
  XrayExitResolver exits{
      .nodeGroups = nodeGroups, .outbounds = written, .defaultExit = cases[0].fallback, .lost = &lost};
  EXPECT_EQ(exits.forGroup(g), (RuleTarget{"outboundTag", "[proxy-1]"}));
  EXPECT_EQ(lost.entries().back(), "设备组 kids 的出口 proxy-3 不可用（没有启用的节点使用此标签），改用 proxy-1");

  // The fixed outbounds are always there: a group sent direct stays direct.
  const size_t notes = lost.entries().size();
  for (const char* fixed : {"direct", "block"}) {
    g.outboundTag = fixed;
    EXPECT_EQ(exits.forGroup(g), (RuleTarget{"outboundTag", fixed}));
  }
  EXPECT_EQ(lost.entries().size(), notes);

  HttpProxy lan;
  lan.enabled = true, lan.port = 8080, lan.outboundTag = "direct";
  EXPECT_EQ(httpProxyRule(&lan, {"http-proxy-in"}, exits),
            R({{"inboundTag", {"http-proxy-in"}}}, "outboundTag", "direct"));
  lan.outboundTag = "proxy-2";
  EXPECT_EQ(httpProxyRule(&lan, {"http-proxy-in"}, exits),
            R({{"inboundTag", {"http-proxy-in"}}}, "outboundTag", "[proxy-1]"));
}

// Stored values no engine can take (from an older release or a hand-edited
// file) stay out of the file and are named in the log; a group whose policy
// no longer exists follows the global policy.
TEST(XrayRouting, ValuesNoEngineCanTakeStayOut) {
  testing::CapturedLog log;
  XrayNodeOutbounds written;
  written.written("proxy-1");
  NodeGroupExits nodeGroups({}, {}, written);
  DefaultExit fallback{{"outboundTag", "[proxy-1]"}, "proxy-1"};
  XrayExitResolver exits{.nodeGroups = nodeGroups, .outbounds = written, .defaultExit = fallback};

  DeviceGroup g;
  g.name = "kids";
  g.enabled = true;
  g.policyId = -5;  // a custom policy deleted since
  g.members = {{.ip = "10.0.0.2", .mac = "", .deviceName = ""},
               {.ip = "10.0.0.300", .mac = "", .deviceName = ""},
               {.ip = " 10.0.0.3", .mac = "", .deviceName = ""},
               {.ip = "10.0.0.0/08", .mac = "", .deviceName = ""},
               {.ip = "10.0.1.0/24", .mac = "", .deviceName = ""}};
  Policy global;
  global.name = "mine";
  PolicyRule ip, badPort, badNetwork;
  ip.ruleType = "ip", ip.matchValue = "1.2.3.4, bogus, 10.0.0.0/010", ip.action = "direct";
  badPort.ruleType = "domain", badPort.matchValue = "a.example", badPort.port = "http", badPort.action = "block";
  badNetwork.ruleType = "match", badNetwork.network = "icmp", badNetwork.action = "block";
  global.rules = {ip, badPort, badNetwork};

  std::vector<DeviceGroup> groups = {g};
  PolicyMap policies;  // -5 is not in it
  std::vector<std::string> servers, dns;
  DnsPolicyScope scope{.policies = {&global}, .groups = {}, .allPublic = false, .unmatched = false};
  std::optional<json> lan;
  auto section = buildRoutingSection({.groups = groups,
                                      .policies = policies,
                                      .globalPolicy = &global,
                                      .exits = exits,
                                      .serverDomains = servers,
                                      .scope = scope,
                                      .systemDNS = dns,
                                      .httpProxyRule = lan},
                                     {});
  const json sources = {"10.0.0.2", "10.0.1.0/24"};
  std::vector<json> groupRules;
  for (const auto& r : section["rules"]) {
    if (r.contains("source")) groupRules.push_back(r);
  }
  ASSERT_EQ(groupRules.size(), 2u) << section.dump(2);
  EXPECT_EQ(groupRules[0], R({{"source", sources}, {"ip", {"1.2.3.4"}}}, "outboundTag", "direct"));
  EXPECT_EQ(groupRules[1], R({{"source", sources}, {"network", "tcp,udp"}}, "outboundTag", "[proxy-1]"));
  EXPECT_TRUE(log.contains("[Xray] 设备组「kids」的成员 IP 无效，已忽略: \"10.0.0.300\""));
  EXPECT_TRUE(log.contains("[Xray] 设备组「kids」的成员 IP 无效，已忽略: \" 10.0.0.3\""));
  EXPECT_TRUE(log.contains("[Xray] 设备组「kids」的成员 IP 无效，已忽略: \"10.0.0.0/08\""));
  EXPECT_EQ(log.matching("[Xray] ⚠ 策略 mine 的规则已跳过无法使用的值: ").size(), 3u) << "once per rule, not per group";
  EXPECT_TRUE(log.contains("匹配值无效: bogus"));
  EXPECT_TRUE(log.contains("端口无效: http"));
  EXPECT_TRUE(log.contains("网络类型无效: icmp"));
}

// The twin that takes a guarded inbound's share of a direct rule.
TEST(XrayRouting, GuardedDirectTwin) {
  using nlohmann::json;
  const std::vector<std::string> guarded = {"http-proxy-in"};
  struct Case {
    const char* name;
    json rule;
    std::optional<json> want;
  } cases[] = {
      {"any inbound",
       {{"type", "field"}, {"ip", {"geoip:private"}}, {"outboundTag", "direct"}},
       json{{"type", "field"},
            {"ip", {"geoip:private"}},
            {"inboundTag", {"http-proxy-in"}},
            {"outboundTag", "lan-direct"}}},
      {"the LAN proxy's inbounds",
       {{"type", "field"}, {"inboundTag", {"http-proxy-in", "http-proxy-internal"}}, {"outboundTag", "direct"}},
       json{{"type", "field"}, {"inboundTag", {"http-proxy-in"}}, {"outboundTag", "lan-direct"}}},
      {"other inbounds only",
       {{"type", "field"}, {"inboundTag", {"tproxy-in"}}, {"outboundTag", "direct"}},
       std::nullopt},
      {"a node", {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "[proxy-1]"}}, std::nullopt},
      {"a balancer", {{"type", "field"}, {"network", "tcp,udp"}, {"balancerTag", "group-1"}}, std::nullopt},
      {"refused", {{"type", "field"}, {"domain", {"keyword:ads"}}, {"outboundTag", "block"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guardedDirectTwin(c.rule, guarded), c.want) << c.name;
    EXPECT_EQ(guardedDirectTwin(c.rule, {}), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace korb
