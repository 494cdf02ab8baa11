#include "core/policy/dns_policy.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace korb {
namespace {

using testing::ids;

PolicyRule R(std::string type, std::string value, std::string action, std::string network = "", std::string port = "") {
  PolicyRule r;
  r.ruleType = std::move(type);
  r.matchValue = std::move(value);
  r.action = std::move(action);
  r.network = std::move(network);
  r.port = std::move(port);
  return r;
}

Policy P(int32_t id, std::vector<PolicyRule> rules) {
  Policy p;
  p.id = id;
  p.name = "p" + std::to_string(id);
  p.rules = std::move(rules);
  return p;
}

TEST(DnsPolicyPredicates, Table) {
  struct Case {
    const char* name;
    std::vector<PolicyRule> rules;
    bool allPublic, unmatched;
  };
  const Case cases[] = {
      {"no rules", {}, false, true},
      {"private direct then proxy catch-all", {R("geosite", "private", "direct"), R("match", "", "proxy")}, true, true},
      {"private and cn direct then proxy catch-all",
       {R("geosite", "private,cn", "direct"), R("match", "", "proxy")},
       false,
       true},
      {"geoip private with blanks", {R("geoip", " private , private", "direct"), R("match", "", "proxy")}, true, true},
      {"empty geosite value is not private-only", {R("geosite", "", "direct"), R("match", "", "proxy")}, false, true},
      {"direct after the catch-all is not looked at",
       {R("match", "", "proxy"), R("domain", "example.com", "direct")},
       true,
       true},
      {"match on tcp is no catch-all", {R("match", "", "direct", "tcp")}, false, true},
      {"match with a port is no catch-all", {R("match", "", "direct", "", "443")}, false, true},
      {"blanks around udp , tcp still catch all", {R("match", "", "direct", " udp , tcp ")}, false, false},
      {"catch-all block", {R("match", "", "block")}, false, false},
      {"action Proxy is not proxy", {R("match", "", "Proxy")}, false, false},
      {"first catch-all decides unmatched", {R("match", "", "direct"), R("match", "", "proxy")}, false, false},
      {"proxy rules without catch-all", {R("geosite", "google", "proxy")}, false, true},
      {"direct public rule before proxy catch-all",
       {R("geosite", "cn", "direct"), R("match", "", "proxy")},
       false,
       true},
  };
  for (const auto& c : cases) {
    Policy p = P(1, c.rules);
    EXPECT_EQ(policyProxiesAllPublicTraffic(&p), c.allPublic) << c.name;
    EXPECT_EQ(policyProxiesUnmatchedTraffic(&p), c.unmatched) << c.name;
  }
  EXPECT_FALSE(policyProxiesAllPublicTraffic(nullptr));
  EXPECT_TRUE(policyProxiesUnmatchedTraffic(nullptr));
}

TEST(DnsPolicyPredicates, PrivateRule) {
  EXPECT_TRUE(privateDNSRule(R("geosite", "private", "direct")));
  EXPECT_TRUE(privateDNSRule(R("geoip", "private,private", "proxy")));
  EXPECT_FALSE(privateDNSRule(R("domain", "private", "direct")));
  EXPECT_FALSE(privateDNSRule(R("geosite", "Private", "direct")));
  EXPECT_FALSE(privateDNSRule(R("geosite", "private,", "direct")));
}

DeviceGroup G(int32_t id, bool enabled, bool allDevices, int members, int32_t policyId) {
  DeviceGroup g;
  g.id = id;
  g.enabled = enabled;
  g.allDevices = allDevices;
  g.policyId = policyId;
  for (int i = 0; i < members; ++i) g.members.push_back({.ip = "192.168.1." + std::to_string(10 + i)});
  return g;
}

TEST(DnsPolicyScope, Table) {
  const Policy allPublic = P(1, {R("geosite", "private", "direct"), R("match", "", "proxy")});
  const Policy smart = P(2, {R("geosite", "cn", "direct"), R("match", "", "proxy")});
  const Policy direct = P(4, {R("match", "", "direct")});
  const Policy custom = P(-3, {R("match", "", "direct")});
  const PolicyMap map = {{1, allPublic}, {2, smart}, {4, direct}, {-3, custom}};

  struct Case {
    const char* name;
    const Policy* global;
    std::vector<DeviceGroup> groups;
    std::vector<int32_t> policies;  // IDs, 0 for an absent global policy
    std::vector<int32_t> inScope;
    bool allPublic, unmatched;
  };
  const Case cases[] = {
      {"no groups: global alone", &direct, {}, {4}, {}, false, false},
      {"no groups, no global policy", nullptr, {}, {0}, {}, false, true},
      {"all-public group, then all-devices group, then an ignored one",
       &direct,
       {G(1, true, false, 2, 1), G(2, true, true, 0, 4), G(3, true, false, 1, 2)},
       {1, 4},
       {1},
       true,
       true},
      {"policy_id 0 and unknown ID use the global policy",
       &smart,
       {G(1, true, false, 1, 0), G(2, true, false, 1, 9)},
       {2, 2, 2},
       {1, 2},
       false,
       true},
      {"disabled and empty groups ignored, also with all_devices",
       &direct,
       {G(1, false, true, 0, 1), G(2, true, false, 0, 1), G(3, true, false, 1, -3)},
       {-3, 4},
       {3},
       false,
       false},
      {"only the global policy proxies all public traffic: flag without groups",
       &allPublic,
       {G(1, true, false, 1, 4)},
       {4, 1},
       {},
       true,
       true},
      {"unmatched groups in scope when nothing proxies all",
       &direct,
       {G(1, true, false, 1, 2), G(2, true, false, 1, 4), G(3, true, true, 0, 2)},
       {2, 4, 2},
       {1, 3},
       false,
       true},
  };
  for (const auto& c : cases) {
    auto scope = dnsPolicyScope(c.global, c.groups, map);
    EXPECT_EQ(ids(scope.policies), c.policies) << c.name;
    EXPECT_EQ(ids(scope.groups), c.inScope) << c.name;
    EXPECT_EQ(scope.allPublic, c.allPublic) << c.name;
    EXPECT_EQ(scope.unmatched, c.unmatched) << c.name;
  }
}

// A custom global policy carries a positive ID, the number of a built-in
// policy; entered under its negated ID, a group naming that built-in policy
// still gets the built-in one.
TEST(PolicyMap, CustomGlobalPolicyDoesNotShadowBuiltIn) {
  Policy customGlobal = P(2, {R("match", "", "direct")});
  customGlobal.name = "Work (自定义)";
  Policy builtIn2 = P(2, {R("match", "", "proxy")});
  PolicyMap map;
  map[globalPolicyKey(customGlobal, true)] = customGlobal;
  map[2] = builtIn2;
  EXPECT_EQ(globalPolicyKey(customGlobal, true), -2);
  EXPECT_EQ(globalPolicyKey(builtIn2, false), 2);

  EXPECT_EQ(policyForGroup(G(1, true, true, 0, 2), &customGlobal, map)->name, "p2");
  EXPECT_EQ(policyForGroup(G(1, true, true, 0, -2), &customGlobal, map)->name, "Work (自定义)");
  EXPECT_EQ(policyForGroup(G(1, true, true, 0, 0), &customGlobal, map)->name, "Work (自定义)");
  EXPECT_EQ(policyForGroup(G(1, true, true, 0, 7), nullptr, map), nullptr);
}

}  // namespace
}  // namespace korb
