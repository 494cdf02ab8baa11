/*
 * Builds the DNS section for chosen policies and exits and compares the JSON with hand-written
 * resolver lists. The global policy is turned into a scope by dnsPolicyScope, and buildDnsSection
 * combines that scope with the exit, the server names and the client subnet hint. The scope
 * decides which resolvers take unmatched names and whether a fallback exists; a public hint adds a
 * geosite:cn entry when public names go through a real exit. The subnet and proxy parameter
 * helpers are also tested alone.
 */
#include "mihomo/dns_section.h"

#include <gtest/gtest.h>

#include "core/policy/builtin_policies.h"
#include "support/captured_log.h"
#include "support/scenario_records.h"

namespace korb::mihomo {
namespace {

using nlohmann::json;
using namespace testing::scenario_parts;
using List = std::vector<std::string>;

const List kDomestic = {"192.168.1.1", "223.5.5.5", "119.29.29.29"};
const List kForeign = {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query", "tls://1.1.1.1:853",
                       "tls://8.8.8.8:853"};

// Expected lists are made with the function under test, so its exact output is pinned by the
// literals in SubnetsAndProxyParameters and the cnHint strings.
List withTarget(const List& list, const std::string& target) { return appendDNSProxyParam(list, target); }

json build(const Policy* global, const std::string& target, const std::string& ecs = "",
           const List& servers = {"srv.example"}) {
  // No groups and no policy map, so the scope follows from the global policy alone.
  std::vector<DeviceGroup> groups;
  PolicyMap policies;
  const auto scope = dnsPolicyScope(global, groups, policies);
  const List systemDNS = {"192.168.1.1", "223.5.5.5"};
  return buildDnsSection(DnsSectionInputs{.scope = scope,
                                          .serverDomains = servers,
                                          .systemDNS = systemDNS,
                                          .proxyTarget = target,
                                          .dnsPort = 5354,
                                          .cnClientSubnet = ecs});
}

TEST(MihomoDnsSection, ResolversByScope) {
  const Policy smart = *BuiltInPolicy(1);
  const Policy gfwOnly = *BuiltInPolicy(3);
  const Policy allProxy = *BuiltInPolicy(2);
  const List cnHint = {"https://223.5.5.5/dns-query#proxy-3&ecs=203.0.113.0/24&ecs-override=true",
                       "https://223.6.6.6/dns-query#proxy-3&ecs=203.0.113.0/24&ecs-override=true"};
  struct Case {
    const char* name;
    const Policy* global;
    std::string target;
    std::string ecs;
    List nameservers;
    bool fallback;  // "fallback" and "fallback-filter" present
    std::map<std::string, List> policy;
  } cases[] = {
      {"unmatched direct: fallback through the exit",
       &gfwOnly,
       "proxy-1",
       "",
       kDomestic,
       true,
       {{"geosite:cn", kDomestic},
        {"geosite:private", kDomestic},
        {"srv.example", kDomestic},
        {"geosite:geolocation-!cn", withTarget(kForeign, "proxy-1")},
        {"geosite:gfw", withTarget(kForeign, "proxy-1")}}},
      {"unmatched direct, target DIRECT: resolvers reached directly",
       &gfwOnly,
       "DIRECT",
       "",
       kDomestic,
       true,
       {{"geosite:cn", kDomestic},
        {"geosite:private", kDomestic},
        {"srv.example", kDomestic},
        {"geosite:geolocation-!cn", kForeign},
        {"geosite:gfw", kForeign}}},
      {"unmatched proxied with no exit: refused, not sent in the clear",
       &smart,
       "DIRECT",
       "203.0.113.7/24",
       withTarget(kForeign, "REJECT"),
       false,
       {{"geosite:cn", kDomestic},
        {"geosite:private", kDomestic},
        {"srv.example", kDomestic},
        {"geosite:geolocation-!cn", withTarget(kForeign, "REJECT")}}},
      {"all public traffic proxied: only private names stay local",
       &allProxy,
       "proxy-3",
       "",
       withTarget(kForeign, "proxy-3"),
       false,
       {{"geosite:private", kDomestic}, {"srv.example", kDomestic}}},
      {"China profile with a public hint",
       &allProxy,
       "proxy-3",
       " 203.0.113.7/24 ",
       withTarget(kForeign, "proxy-3"),
       false,
       {{"geosite:private", kDomestic}, {"srv.example", kDomestic}, {"geosite:cn", cnHint}}},
  };
  for (const auto& c : cases) {
    json dns = build(c.global, c.target, c.ecs);
    EXPECT_EQ(dns["listen"], "0.0.0.0:5354") << c.name;
    EXPECT_EQ(dns["nameserver"], json(c.nameservers)) << c.name;
    EXPECT_EQ(dns["direct-nameserver"], json(c.nameservers)) << c.name;
    // This list and the next stay domestic even when nameserver goes through the exit: the exit's
    // own server must be found first, and asking through the exit for it would go in a circle.
    EXPECT_EQ(dns["default-nameserver"], json(kDomestic)) << c.name;
    EXPECT_EQ(dns["proxy-server-nameserver"], json(kDomestic)) << c.name;
    EXPECT_EQ(dns.contains("fallback"), c.fallback) << c.name;
    EXPECT_EQ(dns.contains("fallback-filter"), c.fallback) << c.name;
    // Reading a missing key with [] on a non-const json inserts null, so without this guard the
    // allProxy cases would gain a geosite:geolocation-!cn entry and fail the whole-map comparison
    // below.
    if (c.fallback) {
      EXPECT_EQ(dns["fallback"], dns["nameserver-policy"]["geosite:geolocation-!cn"]) << c.name;
    }
    EXPECT_EQ(dns["nameserver-policy"], json(c.policy)) << c.name;
  }
}

TEST(MihomoDnsSection, PolicyNamesAndTheChinaProfile) {
  // cn names local, foreign names through the exit; a server name that is
  // also foreign goes through the exit (foreign keys are set last).
  const Policy custom =
      policy(2, "自定义",
             {rule("domain", "a.com, b.com", "direct", "cn"), rule("geosite", "netflix", "proxy", "foreign"),
              rule("domain", "srv.example,geosite:private", "proxy", "foreign"), rule("match", "", "proxy")});
  json dns = build(&custom, "proxy-3", "203.0.113.7/24");
  // A reference into dns: assigning dns again below ends its life, so the later checks go through
  // dns itself.
  const json& p = dns["nameserver-policy"];
  EXPECT_EQ(p["a.com"], json(kDomestic));
  EXPECT_EQ(p["b.com"], json(kDomestic));
  EXPECT_EQ(p["geosite:netflix"], json(withTarget(kForeign, "proxy-3")));
  EXPECT_EQ(p["srv.example"], json(withTarget(kForeign, "proxy-3")));
  EXPECT_EQ(p["geosite:cn"][0], "https://223.5.5.5/dns-query#proxy-3&ecs=203.0.113.0/24&ecs-override=true");

  // Every public name through the proxy: the profile adds the foreign names
  // again, but never a server name or the private names.
  Policy allPublic = custom;
  // Drops the a.com, b.com rule, the one direct rule here, so what remains proxies everything
  // public. The foreign rule for srv.example is still there, yet the name moves back to the
  // domestic resolvers.
  allPublic.rules.erase(allPublic.rules.begin());
  dns = build(&allPublic, "proxy-3", "203.0.113.7/24");
  EXPECT_EQ(dns["nameserver-policy"]["srv.example"], json(kDomestic));
  EXPECT_EQ(dns["nameserver-policy"]["geosite:private"], json(kDomestic));
  EXPECT_EQ(dns["nameserver-policy"]["geosite:netflix"], json(withTarget(kForeign, "proxy-3")));
  EXPECT_FALSE(dns["nameserver-policy"].contains("geosite:geolocation-!cn"));
}

TEST(MihomoDnsSection, HintsThatAreNoPublicSubnet) {
  // With this policy and exit a public hint does produce geosite:cn, as ResolversByScope shows, so
  // its absence here comes from the hint alone.
  const Policy allProxy = *BuiltInPolicy(2);
  for (const char* hint : {"192.168.1.0/24", "10.1.2.3/8", "fd00::1/64", "127.0.0.1/8", "169.254.1.1/16", "224.0.0.1/4",
                           "0.0.0.0/0", "255.255.255.255/32", "fe80::1/64", "203.0.113.7", "cn", "203.0.113.7/33"}) {
    testing::CapturedLog log;
    json dns = build(&allProxy, "proxy-3", hint);
    EXPECT_FALSE(dns["nameserver-policy"].contains("geosite:cn")) << hint;
    EXPECT_TRUE(log.contains("[DNS] 忽略不合法或非公网的CN DNS区域提示")) << hint;
  }
  // No hint, or no exit to send it through: nothing to ignore either.
  for (auto [hint, target] :
       {std::pair{"", "proxy-3"}, std::pair{"203.0.113.7/24", "direct"}, std::pair{"203.0.113.7/24", "Reject"}}) {
    testing::CapturedLog log;
    // "direct" and "Reject" count as no exit whatever their case, and the valid hint is then
    // dropped without a warning.
    json dns = build(&allProxy, target, hint);
    EXPECT_FALSE(dns["nameserver-policy"].contains("geosite:cn")) << hint << " " << target;
    EXPECT_FALSE(log.contains("忽略")) << hint << " " << target;
  }
}

TEST(MihomoDnsSection, SubnetsAndProxyParameters) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"203.0.113.7/24", "203.0.113.0/24"}, {"198.51.100.200/30", "198.51.100.200/30"},
      {"8.8.8.8/32", "8.8.8.8/32"},         {"2001:db8:1234::1/48", "2001:db8:1234::/48"},
      {"240.1.2.3/8", "240.0.0.0/8"},       {"172.32.0.1/16", "172.32.0.0/16"},
      {"172.16.0.1/16", std::nullopt},      {"2001:db8::1/129", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(publicClientSubnet(c.in), c.want) << c.in;

  // An entry that already has a # part keeps it as it is and gets no target added.
  EXPECT_EQ(appendDNSProxyParam({"https://a/dns-query", "tls://b:853#already"}, "proxy-1"),
            (List{"https://a/dns-query#proxy-1", "tls://b:853#already"}));
}

}  // namespace
}  // namespace korb::mihomo
