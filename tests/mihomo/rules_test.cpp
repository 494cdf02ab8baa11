#include "mihomo/rules.h"

#include <gtest/gtest.h>

#include "core/policy/builtin_policies.h"
#include "support/captured_log.h"
#include "support/scenario_records.h"

namespace korb::mihomo {
namespace {

using namespace testing::scenario_parts;
using Rules = std::vector<std::string>;

const Rules kFixed = {
    "GEOSITE,private,DIRECT",
    "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
    "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
    "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
    "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
    "IP-CIDR,169.254.0.0/16,DIRECT,no-resolve",
    "IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
    "IP-CIDR6,::1/128,DIRECT,no-resolve",
    "IP-CIDR6,fc00::/7,DIRECT,no-resolve",
    "IP-CIDR6,fe80::/10,DIRECT,no-resolve",
};

Rules concat(Rules a, const Rules& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Nodes and node groups with every link usable; the names the file holds.
struct Exits {
  std::vector<ProxyNode> nodes;
  std::vector<NodeGroup> nodeGroups;
  ProxyNames names;
  LostExits lost{"[Mihomo]"};
  std::unique_ptr<ExitTargets> targets;

  Exits(std::vector<ProxyNode> n, std::vector<NodeGroup> g = {}) : nodes(std::move(n)), nodeGroups(std::move(g)) {
    for (const auto& node : nodes) names.written(node.outboundTag);
    targets = std::make_unique<ExitTargets>(nodeGroups, nodes, names, lost);
  }
};

Rules build(const Exits& exits, const Policy* global, const std::vector<DeviceGroup>& groups,
            const PolicyMap& policies = {}, const std::vector<std::string>& servers = {}) {
  SkippedValues skipped;
  return buildRules(RuleInputs{global, groups, policies, *exits.targets, servers}, skipped);
}

// A listener other hosts reach: ahead of the private ranges (which go
// direct), its clients are refused the router, by address or by a name
// (the IP rules resolve one), and a name the sniffer put beside the address
// the client asked for is refused before anything resolves; then the
// listener's exit, when it has one.
TEST(MihomoRules, GuardedListenersComeFirst) {
  Exits exits({node(1, kVMess, true)});
  const std::vector<DeviceGroup> groups;
  const PolicyMap policies;
  const std::vector<std::string> servers;
  for (const std::string target : {"proxy-1", ""}) {
    SkippedValues skipped;
    RuleInputs in{nullptr, groups, policies, *exits.targets, servers};
    in.relayGuardedListeners = {"lan-http"};
    in.relayRefusedRanges = {"127.0.0.0/8", "::1/128", "192.0.2.1/32"};
    in.guardedListenerTarget = target;
    Rules want = {"AND,((IN-NAME,lan-http),(DOMAIN-REGEX,.),(IP-CIDR,0.0.0.0/0,no-resolve)),REJECT",
                  "AND,((IN-NAME,lan-http),(DOMAIN-REGEX,.),(IP-CIDR6,::/0,no-resolve)),REJECT",
                  "AND,((IN-NAME,lan-http),(DOMAIN-SUFFIX,localhost)),REJECT",
                  "AND,((IN-NAME,lan-http),(IP-CIDR,127.0.0.0/8)),REJECT",
                  "AND,((IN-NAME,lan-http),(IP-CIDR6,::1/128)),REJECT",
                  "AND,((IN-NAME,lan-http),(IP-CIDR,192.0.2.1/32)),REJECT"};
    if (!target.empty()) want.push_back("IN-NAME,lan-http," + target);
    want = concat(want, kFixed);
    const Rules got = buildRules(in, skipped);
    ASSERT_GE(got.size(), want.size()) << target;
    EXPECT_EQ(Rules(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want.size())), want) << target;
  }
}

// The worked example: a member group with its own policy, then an
// all-devices group on a node group with two usable members.
TEST(MihomoRules, WorkedExample) {
  Exits exits({node(2, kTrojan, true), node(6, kVLESS), node(7, kSS)}, {nodeGroup(5, "roundRobin", {6, 7})});
  Policy global = *BuiltInPolicy(1);
  DeviceGroup g1 = group(1, {}, "proxy-2", 3);
  g1.members = {{"192.168.1.10", "", ""}, {"", "aa:bb:cc:dd:ee:ff", ""}};
  DeviceGroup g2 = allDevices(2, "", 0, 5);
  PolicyMap policies = {{1, global}, {3, *BuiltInPolicy(3)}};
  EXPECT_EQ(build(exits, &global, {g1, g2}, policies, {"h.example"}),
            concat(kFixed, {"DOMAIN,h.example,DIRECT", "AND,((GEOSITE,gfw),(SRC-IP-CIDR,192.168.1.10/32)),proxy-2",
                            "SRC-IP-CIDR,192.168.1.10/32,DIRECT", "SRC-IP-CIDR,192.168.1.10/32,proxy-2",
                            "GEOSITE,private,DIRECT", "GEOSITE,cn,DIRECT", "GEOIP,private,DIRECT", "GEOIP,cn,DIRECT",
                            "MATCH,group-5", "MATCH,group-5"}));
}

TEST(MihomoRules, WhatFollowsTheGroups) {
  Exits exits({node(1, kVMess, true)});
  Exits none({});
  const Policy directEnd = policy(9, "直连", {rule("domain", "x.test", "proxy"), rule("match", "", "direct")});
  const Policy noMatch = policy(8, "仅域名", {rule("domain", "x.test", "proxy")});
  const Rules fallback = {"GEOSITE,cn,DIRECT", "GEOIP,cn,DIRECT"};
  struct Case {
    const char* name;
    const Exits& exits;
    const Policy* global;
    std::vector<DeviceGroup> groups;
    Rules tail;  // after the fixed rules
  } cases[] = {
      {"global ending in match: no fallback", exits, &directEnd, {}, {"DOMAIN-SUFFIX,x.test,proxy-1", "MATCH,DIRECT"}},
      {"global without match",
       exits,
       &noMatch,
       {},
       concat({"DOMAIN-SUFFIX,x.test,proxy-1"}, concat(fallback, {"MATCH,proxy-1"}))},
      {"nothing at all", exits, nullptr, {}, concat(fallback, {"MATCH,proxy-1"})},
      // With no node, what is meant for a proxy is refused, never sent direct.
      {"no node", none, nullptr, {}, concat(fallback, {"MATCH,REJECT"})},
      {"members without addresses write nothing",
       exits,
       &noMatch,
       {withMembers(group(1, {}, "proxy-1"), {{"", "aa:bb:cc:dd:ee:ff", ""}})},
       concat({"DOMAIN-SUFFIX,x.test,proxy-1"}, concat(fallback, {"MATCH,proxy-1"}))},
      {"disabled group writes nothing",
       exits,
       nullptr,
       {[] {
         auto g = allDevices(1, "proxy-1");
         g.enabled = false;
         return g;
       }()},
       concat(fallback, {"MATCH,proxy-1"})},
      {"group without policy rules gets the fallback for its sources",
       exits,
       nullptr,
       {group(1, {"10.0.0.5", "fd00::5"}, "DIRECT")},
       concat(
           {"AND,((SRC-IP-CIDR,10.0.0.5/32),(GEOSITE,cn)),DIRECT", "AND,((SRC-IP-CIDR,10.0.0.5/32),(GEOIP,cn)),DIRECT",
            "AND,((SRC-IP-CIDR,fd00::5/128),(GEOSITE,cn)),DIRECT", "AND,((SRC-IP-CIDR,fd00::5/128),(GEOIP,cn)),DIRECT",
            "SRC-IP-CIDR,10.0.0.5/32,DIRECT", "SRC-IP-CIDR,fd00::5/128,DIRECT"},
           concat(fallback, {"MATCH,proxy-1"}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build(c.exits, c.global, c.groups), concat(kFixed, c.tail)) << c.name;
  }
}

TEST(MihomoRules, MatchConditions) {
  struct Case {
    const char* type;
    const char* value;
    Rules want;
  } cases[] = {
      {"ip",
       "1.2.3.4, 10.0.0.0/8 ,::1,2001:db8::/32",
       {"IP-CIDR,1.2.3.4/32", "IP-CIDR,10.0.0.0/8", "IP-CIDR6,::1/128", "IP-CIDR6,2001:db8::/32"}},
      {"ip", "300.1.1.1,10.0.0.0/33,cn,,", {}},
      {"geoip", "8.8.8.8,cn,2001:db8::/32", {"IP-CIDR,8.8.8.8/32", "GEOIP,cn", "IP-CIDR6,2001:db8::/32"}},
      {"domain",
       " a.test , *.b.test,full:c.test,keyword:ads,regexp:^x\\.test$,domain:d.test",
       {"DOMAIN-SUFFIX,a.test", "DOMAIN-SUFFIX,b.test", "DOMAIN,c.test", "DOMAIN-KEYWORD,ads",
        "DOMAIN-REGEX,^x\\.test$", "DOMAIN-SUFFIX,d.test"}},
      // Prefixes are matched with their case; blanks inside a name or an
      // empty name after the prefix cannot stand in a rule.
      {"domain", "Full:e.test,a b.test,full:,*.", {"DOMAIN-SUFFIX,Full:e.test"}},
      {"geosite", "gfw,cn", {"GEOSITE,gfw", "GEOSITE,cn"}},
      {"process", "curl", {"PROCESS-NAME,curl"}},
      {"Domain", "a.test", {}},
      {"match", "", {}},
  };
  for (const auto& c : cases) {
    SkippedValues skipped;
    EXPECT_EQ(clashMatchExpressions(c.type, c.value, "策略「p」", skipped), c.want) << c.type << " " << c.value;
  }
}

TEST(MihomoRules, RulesOfOnePolicyRule) {
  const std::vector<std::string> twoSources = {"10.0.0.5/32", "fd00::5/128"};
  struct Case {
    const char* name;
    PolicyRule rule;
    std::vector<std::string> sources;
    Rules want;
  } cases[] = {
      {"domains with sources, the source varying fastest",
       rule("domain", "a.test, *.b.test ,full:c.test", "direct"),
       twoSources,
       {"AND,((DOMAIN-SUFFIX,a.test),(SRC-IP-CIDR,10.0.0.5/32)),DIRECT",
        "AND,((DOMAIN-SUFFIX,a.test),(SRC-IP-CIDR,fd00::5/128)),DIRECT",
        "AND,((DOMAIN-SUFFIX,b.test),(SRC-IP-CIDR,10.0.0.5/32)),DIRECT",
        "AND,((DOMAIN-SUFFIX,b.test),(SRC-IP-CIDR,fd00::5/128)),DIRECT",
        "AND,((DOMAIN,c.test),(SRC-IP-CIDR,10.0.0.5/32)),DIRECT",
        "AND,((DOMAIN,c.test),(SRC-IP-CIDR,fd00::5/128)),DIRECT"}},
      {"ports and a network",
       rule("geosite", "x", "proxy", "", " TCP ", "80,443"),
       {},
       {"AND,((GEOSITE,x),(NETWORK,tcp),(DST-PORT,80)),T", "AND,((GEOSITE,x),(NETWORK,tcp),(DST-PORT,443)),T"}},
      {"tcp,udp is every network", rule("geosite", "x", "block", "", "tcp,udp"), {}, {"GEOSITE,x,REJECT"}},
      {"udp,tcp is one rule each",
       rule("geosite", "x", "proxy", "", "udp,tcp"),
       {},
       {"AND,((GEOSITE,x),(NETWORK,udp)),T", "AND,((GEOSITE,x),(NETWORK,tcp)),T"}},
      {"match ignores ports and networks", rule("match", "", "direct", "", "udp", "53"), {}, {"MATCH,DIRECT"}},
      {"match with sources",
       rule("match", "", "proxy"),
       twoSources,
       {"SRC-IP-CIDR,10.0.0.5/32,T", "SRC-IP-CIDR,fd00::5/128,T"}},
      {"actions compared exactly", rule("geosite", "x", "Direct"), {}, {"GEOSITE,x,T"}},
      {"BLOCK is not block", rule("geosite", "x", "BLOCK"), {}, {"GEOSITE,x,T"}},
      {"a port range stays, bad ports go",
       rule("geosite", "x", "proxy", "", "", "0,8000-8080,65536,9-1,x,080"),
       {},
       {"AND,((GEOSITE,x),(DST-PORT,8000-8080)),T"}},
      // Leaving out every port would widen the rule to all ports.
      {"no usable port: no rule", rule("geosite", "x", "block", "", "", "0,70000"), {}, {}},
      {"no usable network: no rule", rule("geosite", "x", "block", "", "sctp"), {}, {}},
      {"no usable value: no rule", rule("ip", "not-an-ip", "block"), {}, {}},
      {"prefixes with a leading zero go",
       rule("ip", "10.0.0.0/010,10.1.0.0/16", "block"),
       {},
       {"IP-CIDR,10.1.0.0/16,REJECT"}},
      {"geoip ranges are checked as ranges", rule("geoip", "cn,2001:db8::/032", "direct"), {}, {"GEOIP,cn,DIRECT"}},
  };
  for (const auto& c : cases) {
    SkippedValues skipped;
    EXPECT_EQ(buildClashRulesForPolicy(c.rule, "T", c.sources, "策略「p」", skipped), c.want) << c.name;
  }
}

TEST(MihomoRules, LogicalRuleAndFallback) {
  EXPECT_EQ(buildClashLogicalRule({"", ""}, "T"), "MATCH,T");
  EXPECT_EQ(buildClashLogicalRule({"", "GEOSITE,x", ""}, "T"), "GEOSITE,x,T");
  EXPECT_EQ(buildClashLogicalRule({"A,1", "", "B,2", "C,3"}, "T"), "AND,((A,1),(B,2),(C,3)),T");
  Rules rules;
  appendMihomoDomesticFallbackRules(rules, {"10.0.0.5/32"});
  EXPECT_EQ(rules, (Rules{"AND,((SRC-IP-CIDR,10.0.0.5/32),(GEOSITE,cn)),DIRECT",
                          "AND,((SRC-IP-CIDR,10.0.0.5/32),(GEOIP,cn)),DIRECT"}));
}

TEST(MihomoRules, MemberAddressesAsSources) {
  testing::CapturedLog log;
  DeviceGroup g = withMembers(group(1, {}, "proxy-1"), {{" 192.168.1.10 ", "", ""},
                                                        {"fe80::1", "", ""},
                                                        {"192.168.1.0/24", "", ""},
                                                        {"", "aa:bb:cc:dd:ee:ff", ""},
                                                        {"192.168.1.300", "", ""},
                                                        {"10.0.0.0/33", "", ""},
                                                        {"fe80::1%br-lan", "", ""},
                                                        {"1.2.3.4,5.6.7.8", "", ""},
                                                        {"192.168.1.0/024", "", ""}});
  SkippedValues skipped;
  EXPECT_EQ(clashSourceCIDRs(g, skipped), (Rules{"192.168.1.10/32", "fe80::1/128", "192.168.1.0/24"}));
  for (const char* bad : {"192.168.1.300", "10.0.0.0/33", "fe80::1%br-lan", "1.2.3.4,5.6.7.8", "192.168.1.0/024"}) {
    EXPECT_EQ(log.matching(std::string("[Mihomo] 设备组「group-1」的成员 IP无效，已忽略: \"") + bad + "\"").size(), 1u)
        << bad;
  }
  // Each left-out value is logged once per build, however often it is read.
  EXPECT_EQ(clashSourceCIDRs(g, skipped).size(), 3u);
  EXPECT_EQ(log.matching("192.168.1.300").size(), 1u);
  EXPECT_TRUE(clashSourceCIDRs(allDevices(2, "proxy-1"), skipped).empty());
}

}  // namespace
}  // namespace korb::mihomo
