/*
 * Checks how a stored policy rule turns into one routing rule of the engine. splitMatchValues
 * picks the matcher key and cleans the comma-separated values, policyRuleToXray builds the JSON
 * object or returns nothing, and normalizeXrayDomainValue rewrites a single domain text. A split
 * that yields no key or no values reappears in the second table as a dropped rule, except for
 * "match", which needs neither.
 */
#include "xray/xray_rules.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

using nlohmann::json;

TEST(XrayRules, SplitMatchValues) {
  struct Case {
    const char* type;
    const char* value;
    // Empty when the type selects no matcher. Types compare exactly, so "Geosite" and " domain"
    // get no key, while a known type whose values all fall away, as in " , ,", still keeps its
    // key.
    const char* key;
    // Trimmed, in input order, with case and duplicates kept: "google, CN,google" gives three
    // entries.
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"geoip", "10.0.0.0/8, cn", "ip", {"10.0.0.0/8", "geoip:cn"}},
      // A range that is no valid range is no category name either.
      {"geoip", "fd00::/8,1.2.3.4,1.2.3.4/33,10.0.0.0/08", "ip", {"fd00::/8", "1.2.3.4"}},
      // A value the engine would refuse is left out.
      {"ip", "not-an-ip, 1.1.1.1, 10.0.0.0/33", "ip", {"1.1.1.1"}},
      {"domain", "regexp:(a, regexp:^a\\.b$", "domain", {"regexp:^a\\.b$"}},
      {"domain",
       "*.example.com,*.,a*b.com, full:x.org",
       "domain",
       {"domain:example.com", "domain:", "a*b.com", "full:x.org"}},
      {"geosite", "google, CN,google", "domain", {"geosite:google", "geosite:CN", "geosite:google"}},
      {"process", "curl,wget", "process", {"curl", "wget"}},
      {"geosite", " , ,", "domain", {}},
      {"Geosite", "cn", "", {}},
      {" domain", "a.com", "", {}},
      {"match", "", "", {}},
  };
  for (const auto& c : cases) {
    auto got = splitMatchValues(c.type, c.value);
    EXPECT_EQ(got.key, c.key) << c.type << " " << c.value;
    EXPECT_EQ(got.values, c.values) << c.type << " " << c.value;
  }
}

TEST(XrayRules, PolicyRuleToXray) {
  // An empty network or port adds no member to the rule, except that "match" with no network gets
  // "tcp,udp".
  auto rule = [](std::string type, std::string value, std::string action, std::string network = "",
                 std::string port = "") {
    PolicyRule r;
    r.ruleType = std::move(type);
    r.matchValue = std::move(value);
    r.action = std::move(action);
    r.network = std::move(network);
    r.port = std::move(port);
    r.dnsMode = "cn";  // never read here
    return r;
  };
  struct Case {
    PolicyRule rule;
    json want;  // null: no routing rule
  };
  // Only the exact action "proxy" takes the tag passed in; "Proxy" and an empty action fall to
  // "direct". Braces around a lone string make a JSON array, so {"a.com"} stands for ["a.com"].
  const Case cases[] = {
      {rule("geosite", "cn", "direct"), {{"type", "field"}, {"outboundTag", "direct"}, {"domain", {"geosite:cn"}}}},
      {rule("geoip", "private", "proxy"), {{"type", "field"}, {"outboundTag", "proxy-1"}, {"ip", {"geoip:private"}}}},
      {rule("domain", "ads.example", "block", "", "443"),
       {{"type", "field"}, {"outboundTag", "block"}, {"domain", {"ads.example"}}, {"port", "443"}}},
      {rule("domain", "a.com", "Proxy"), {{"type", "field"}, {"outboundTag", "direct"}, {"domain", {"a.com"}}}},
      {rule("domain", "a.com", ""), {{"type", "field"}, {"outboundTag", "direct"}, {"domain", {"a.com"}}}},
      {rule("match", "ignored", "proxy"), {{"type", "field"}, {"outboundTag", "proxy-1"}, {"network", "tcp,udp"}}},
      {rule("match", "", "proxy", "tcp"), {{"type", "field"}, {"outboundTag", "proxy-1"}, {"network", "tcp"}}},
      {rule("match", "", "proxy", "tcp,udp"), {{"type", "field"}, {"outboundTag", "proxy-1"}, {"network", "tcp,udp"}}},
      {rule("ip", "1.2.3.4", "direct", "udp", "1-1000, 8080"),
       {{"type", "field"},
        {"outboundTag", "direct"},
        {"ip", {"1.2.3.4"}},
        {"network", "udp"},
        {"port", "1-1000, 8080"}}},
      // A port or network the engine cannot read drops the whole rule: without
      // it the rule would catch more than it says.
      {rule("ip", "1.2.3.4", "direct", "", "1-1000,x"), nullptr},
      {rule("ip", "1.2.3.4", "direct", "", "70-60"), nullptr},
      {rule("match", "", "proxy", "icmp"), nullptr},
      {rule("ip", "not-an-ip", "proxy"), nullptr},
      {rule("geosite", " , ", "proxy"), nullptr},
      {rule("GeoSite", "cn", "proxy"), nullptr},
      {rule("unknown", "cn", "proxy"), nullptr},
  };
  for (const auto& c : cases) {
    auto got = policyRuleToXray(c.rule, "proxy-1");
    if (c.want.is_null()) {
      EXPECT_FALSE(got.has_value()) << c.rule.ruleType << " " << c.rule.matchValue;
    } else {
      // Must be fatal, because the next line dereferences the result; a failure here also skips
      // the remaining rows.
      ASSERT_TRUE(got.has_value()) << c.rule.ruleType << " " << c.rule.matchValue;
      EXPECT_EQ(*got, c.want) << got->dump();
    }
  }
}

TEST(XrayRules, NormalizeDomain) {
  // The surrounding spaces go first, otherwise the "*." prefix would not be found.
  EXPECT_EQ(normalizeXrayDomainValue("  *.a.b "), "domain:a.b");
  EXPECT_EQ(normalizeXrayDomainValue("*."), "domain:");
  // Without the dot after the star there is no wildcard prefix, so the text passes unchanged.
  EXPECT_EQ(normalizeXrayDomainValue("*a.b"), "*a.b");
  EXPECT_EQ(normalizeXrayDomainValue("keyword:x"), "keyword:x");
}

}  // namespace
}  // namespace korb
