#include "core/policy/geo_filter.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "xray/xray_rules.h"

namespace korb {
namespace {

TEST(ExtractInvalidGeoName, ReadsXraysMarkers) {
  struct Case {
    std::string log, want;
  } cases[] = {
      {"infra/conf: failed to load geosite: Netflix > infra/conf: list not found in geosite.dat: NetFlix\nnext line",
       "geosite:netflix"},
      {"xxx code not found in geosite.dat:   Apple-CN  \r\n", "geosite:apple-cn"},
      {"failed to load geoip: XX > code not found in geoip.dat: XX", "geoip:xx"},
      {"LIST NOT FOUND IN GEOIP.DAT: Private", "geoip:private"},
      {"main: country code XY not found in geoip.dat", "geoip:xy"},
      {"rule: list 'Foo' not found in geosite.dat", "geosite:foo"},
      {"code [Bar] not found in geosite.dat", "geosite:bar"},
      // A marker right before the last line end names the bare prefix.
      {"list not found in geosite.dat: \r\n", "geosite:"},
      // The geosite markers win wherever the geoip one stands.
      {"code not found in geoip.dat: a\nlist not found in geosite.dat: b", "geosite:b"},
      {"Xray 26.1.23 started\nlistening on 127.0.0.1:10810", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractInvalidGeoName(c.log), c.want) << c.log;
}

TEST(ExtractInvalidGeoName, EachPairTriesOnlyTheFirstStartMarker) {
  // The first "list " stands on an earlier, unrelated line, so that pair
  // names nothing and the "code " pair answers.
  EXPECT_EQ(extractInvalidGeoName("a list of things\ncode Foo not found in geosite.dat"), "geosite:foo");
  EXPECT_EQ(extractInvalidGeoName("a list of things\nlist Foo not found in geosite.dat"), "");
}

TEST(ExtractGeoNameBetween, NameMustBeNonEmptyAndOnOneLine) {
  EXPECT_EQ(extractGeoNameBetween("x start \"name\" end", "start", "end"), "name");
  EXPECT_EQ(extractGeoNameBetween("startend", "start", "end"), "");
  EXPECT_EQ(extractGeoNameBetween("start  end", "start", "end"), "");
  EXPECT_EQ(extractGeoNameBetween("start a\nb end", "start", "end"), "");
  EXPECT_EQ(extractGeoNameBetween("start a", "start", "end"), "");
  EXPECT_EQ(extractGeoNameBetween("a end", "start", "end"), "");
}

Policy policyWith(std::vector<PolicyRule> rules) {
  Policy p;
  p.id = 7;
  p.name = "规则";
  p.description = "d";
  p.priority = 3;
  p.isDefault = true;
  p.status = 1;
  p.rules = std::move(rules);
  return p;
}

PolicyRule rule(std::string type, std::string value, std::string action = "proxy") {
  PolicyRule r;
  r.id = 1;
  r.ruleType = std::move(type);
  r.matchValue = std::move(value);
  r.action = std::move(action);
  r.sortOrder = 4;
  return r;
}

TEST(FilterInvalidGeoRules, DropsSkippedValuesAndEmptiedRules) {
  testing::CapturedLog log;
  Policy in = policyWith({
      rule(" GeoSite ", " NETFLIX , disney"),
      rule("geosite", "netflix"),
      rule("domain", "geosite:netflix"),
      rule("geoip", "private,,CN"),
      rule("geoip", ""),
  });
  Policy out = filterInvalidGeoRules(in, {"geosite:netflix", "geoip:cn"});
  EXPECT_EQ(out.id, 7);
  EXPECT_EQ(out.name, "规则");
  EXPECT_EQ(out.description, "d");
  EXPECT_EQ(out.priority, 3);
  EXPECT_TRUE(out.isDefault);
  EXPECT_EQ(out.status, 1);
  ASSERT_EQ(out.rules.size(), 3u);
  EXPECT_EQ(out.rules[0].ruleType, " GeoSite ");
  EXPECT_EQ(out.rules[0].matchValue, "disney");
  EXPECT_EQ(out.rules[0].action, "proxy");
  EXPECT_EQ(out.rules[0].sortOrder, 4);
  EXPECT_EQ(out.rules[1], rule("domain", "geosite:netflix"));
  EXPECT_EQ(out.rules[2].matchValue, "private");
  EXPECT_EQ(log.matching("[GeoFilter] 跳过本地不存在的分类: geosite:netflix").size(), 2u);
  EXPECT_EQ(log.matching("[GeoFilter] 跳过本地不存在的分类: geoip:cn").size(), 1u);
  // The given policy is not changed.
  EXPECT_EQ(in.rules.size(), 5u);
  EXPECT_EQ(in.rules[0].matchValue, " NETFLIX , disney");
}

// A value padded with non-ASCII spaces still names the category in the
// routing rule; the filter must drop it, or the next start fails on it again.
TEST(FilterInvalidGeoRules, SplitsValuesAsTheRoutingRulesDo) {
  const std::string values =
      "\xE3\x80\x80netflix,\xC2\xA0"
      "disney";
  EXPECT_EQ(splitMatchValues("geosite", values).values,
            (std::vector<std::string>{"geosite:netflix", "geosite:disney"}));
  Policy out = filterInvalidGeoRules(policyWith({rule("geosite", values)}), {"geosite:netflix"});
  ASSERT_EQ(out.rules.size(), 1u);
  EXPECT_EQ(out.rules[0].matchValue, "disney");
}

// The filtered policy is the given one with only its rules changed: a rule
// list emptied by the filter is still a list, not "never set".
TEST(FilterInvalidGeoRules, KeepsEverythingButTheDroppedRules) {
  Policy in = policyWith({rule("geosite", "netflix")});
  Policy want = in;
  want.rules.clear();
  Policy out = filterInvalidGeoRules(in, {"geosite:netflix"});
  EXPECT_EQ(out, want);
  EXPECT_FALSE(out.rules.isNull());
}

TEST(FilterInvalidGeoRules, NothingToSkipKeepsThePolicyAsItIs) {
  Policy in = policyWith({rule("geoip", "private,,CN"), rule("geoip", "")});
  EXPECT_EQ(filterInvalidGeoRules(in, {}), in);
  PolicyMap map = {{1, in}, {-2, policyWith({rule("geosite", "cn")})}};
  EXPECT_EQ(filterInvalidGeoRules(map, {}), map);
  auto filtered = filterInvalidGeoRules(map, {"geosite:cn"});
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_TRUE(filtered.at(-2).rules.empty());
}

// A start attempt runs on the caller's policies until the engine refused a
// category, then on filtered copies; the caller's stay untouched.
TEST(AttemptPolicies, GivenPoliciesUntilACategoryIsSkipped) {
  testing::CapturedLog log;
  const Policy global = policyWith({rule("geosite", "netflix,cn")});
  const PolicyMap map = {{-2, policyWith({rule("geosite", "netflix")})}};

  const AttemptPolicies first(&global, map, {});
  EXPECT_EQ(first.global(), &global);
  EXPECT_EQ(&first.map(), &map);

  const AttemptPolicies retry(&global, map, {"geosite:netflix"});
  ASSERT_NE(retry.global(), &global);
  EXPECT_EQ(retry.global()->rules[0].matchValue, "cn");
  ASSERT_NE(&retry.map(), &map);
  EXPECT_TRUE(retry.map().at(-2).rules.empty());
  EXPECT_EQ(map.at(-2).rules.size(), 1u);

  const AttemptPolicies noGlobal(nullptr, map, {"geosite:netflix"});
  EXPECT_EQ(noGlobal.global(), nullptr);
  EXPECT_TRUE(noGlobal.map().at(-2).rules.empty());
}

}  // namespace
}  // namespace korb
