#include "core/policy/builtin_policies.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(BuiltInPolicies, FourPoliciesInIdOrder) {
  auto ps = BuiltInPolicies();
  ASSERT_EQ(ps.size(), 4u);
  const size_t ruleCounts[] = {4, 1, 2, 1};
  const char* names[] = {"智能分流", "全局代理", "被墙代理", "全局直连"};
  for (size_t i = 0; i < ps.size(); ++i) {
    const Policy& p = ps[i];
    EXPECT_EQ(p.id, static_cast<int32_t>(i + 1));
    EXPECT_EQ(p.name, names[i]);
    EXPECT_EQ(p.priority, p.id);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.isDefault, p.id == 1);
    ASSERT_EQ(p.rules.size(), ruleCounts[i]);
    for (size_t r = 0; r < p.rules.size(); ++r) {
      EXPECT_EQ(p.rules[r].id, static_cast<int32_t>(r + 1));
      EXPECT_EQ(p.rules[r].sortOrder, static_cast<int32_t>(r + 1));
      EXPECT_EQ(p.rules[r].policyId, p.id);
      EXPECT_EQ(p.rules[r].network, "");
      EXPECT_EQ(p.rules[r].port, "");
    }
    // "match" catches whatever is left, so it comes last.
    EXPECT_EQ(p.rules.back().ruleType, "match");
  }
  EXPECT_EQ(ps[0].rules[2].matchValue, "private,cn");
  EXPECT_EQ(ps[0].rules[2].dnsMode, "");
  EXPECT_EQ(ps[0].rules[1].dnsMode, "cn");
  EXPECT_EQ(ps[2].rules[0].action, "proxy");
  EXPECT_EQ(ps[2].rules[0].dnsMode, "foreign");
  EXPECT_EQ(ps[2].description, "GFW 分类域名走代理，其余流量直连。");
}

TEST(BuiltInPolicies, LookupGivesIndependentCopies) {
  for (int32_t id : {0, 5, -1}) EXPECT_FALSE(BuiltInPolicy(id).has_value()) << id;
  auto p = BuiltInPolicy(1);
  ASSERT_TRUE(p.has_value());
  p->rules[0].action = "block";
  p->rules.clear();
  auto again = BuiltInPolicy(1);
  ASSERT_EQ(again->rules.size(), 4u);
  EXPECT_EQ(again->rules[0].action, "direct");
  EXPECT_EQ(BuiltInPolicy(3)->name, "被墙代理");
}

}  // namespace
}  // namespace korb
