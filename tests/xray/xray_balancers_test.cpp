/*
 * Checks how node groups become balancer JSON with an optional observatory, and which routing
 * target a rule gets for a group. Each test sets up nodes, groups and a record of the outbound
 * tags that were written, then hands the same three to buildBalancers, NodeGroupExits or both. The
 * two must agree, since a balancer target is only usable if a balancer with that tag was built.
 */
#include "xray/xray_balancers.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

using nlohmann::json;

// An empty tag gives "proxy-" plus the id, so N(3) has "proxy-3"; the expected selectors hold that
// tag in brackets, "[proxy-3]".
ProxyNode N(int32_t id, std::string tag = "") {
  ProxyNode n;
  n.id = id;
  n.enabled = true;
  n.outboundTag = tag.empty() ? "proxy-" + std::to_string(id) : tag;
  return n;
}

// Every given node has its outbound in the file.
XrayNodeOutbounds allWritten(const std::vector<ProxyNode>& nodes) {
  XrayNodeOutbounds out;
  for (const auto& n : nodes) out.written(n.outboundTag);
  return out;
}

// Members go in unchecked, so a test can list unknown or repeated ids.
NodeGroup NG(int32_t id, std::string strategy, std::vector<int32_t> members, bool enabled = true) {
  NodeGroup g;
  g.id = id;
  g.strategy = std::move(strategy);
  g.nodeIds = std::move(members);
  g.enabled = enabled;
  return g;
}

TEST(XrayBalancers, BuildsOnlyUsableGroups) {
  std::vector<ProxyNode> nodes = {N(1), N(2), N(3), N(4)};
  // Groups 1, 5 and 6 get a balancer, in this order. Group 2 is disabled, 3 has a single member, 4
  // is down to node 3 because no node has id 99, and 7 has no known member.
  std::vector<NodeGroup> groups = {
      NG(1, "fallback", {1, 2}),   NG(2, "random", {1, 2}, false), NG(3, "roundRobin", {3}),
      NG(4, "leastLoad", {3, 99}), NG(5, "Random", {2, 3}),        NG(6, "leastLoad", {2, 4, 4}),
      NG(7, "fallback", {99, 98}),
  };
  auto got = buildBalancers(groups, nodes, allWritten(nodes));
  ASSERT_EQ(got.balancers.size(), 3u);
  EXPECT_EQ(
      got.balancers[0],
      json({{"tag", "group-1"}, {"selector", {"[proxy-1]", "[proxy-2]"}}, {"strategy", {{"type", "leastPing"}}}}));
  // A strategy written with a capital letter is unknown: no "strategy" key.
  EXPECT_EQ(got.balancers[1], json({{"tag", "group-5"}, {"selector", {"[proxy-2]", "[proxy-3]"}}}));
  // Node 4 is listed twice in group 6 and stays twice in the selector.
  EXPECT_EQ(got.balancers[2], json({{"tag", "group-6"},
                                    {"selector", {"[proxy-2]", "[proxy-4]", "[proxy-4]"}},
                                    {"strategy", {{"type", "leastLoad"}, {"settings", {{"expected", 1}}}}}}));
  ASSERT_TRUE(got.observatory);
  // The union of groups 1 and 6 without repeats: {1, 2} and {2, 4, 4} give 1, 2, 4. Node 3 is
  // absent because only group 5 uses it, and that strategy is not probed.
  EXPECT_EQ((*got.observatory)["subjectSelector"], json({"[proxy-1]", "[proxy-2]", "[proxy-4]"}));
  EXPECT_EQ((*got.observatory)["probeInterval"], "5m");
  EXPECT_TRUE((*got.observatory)["probeURL"].get<std::string>().ends_with("/generate_204"));
}

TEST(XrayBalancers, NoObservatoryWithoutProbedStrategy) {
  std::vector<ProxyNode> nodes = {N(1), N(2)};
  auto got = buildBalancers({NG(1, "random", {1, 2}), NG(2, "roundRobin", {2, 1})}, nodes, allWritten(nodes));
  EXPECT_EQ(got.balancers.size(), 2u);
  EXPECT_FALSE(got.observatory);
  EXPECT_TRUE(buildBalancers({}, nodes, allWritten(nodes)).balancers.empty());
}

TEST(XrayBalancers, LaterNodeWithSameIDWins) {
  std::vector<ProxyNode> nodes = {N(1, "a"), N(2), N(1, "b")};
  auto got = buildBalancers({NG(1, "random", {1, 2})}, nodes, allWritten(nodes));
  ASSERT_EQ(got.balancers.size(), 1u);
  // Id 1 resolves to the later tag "b", and the selector keeps the group's member order.
  EXPECT_EQ(got.balancers[0]["selector"], json({"[b]", "[proxy-2]"}));
}

// Every target that exitFor hands out names a balancer that buildBalancers
// made, or a node outbound.
TEST(NodeGroupExits, NeverNamesAMissingBalancer) {
  std::vector<ProxyNode> nodes = {N(1), N(2), N(3)};
  // Id 1 stands twice. The later entry alone would lead to node 3, but the first one's balancer
  // must answer.
  std::vector<NodeGroup> groups = {
      NG(1, "random", {1, 2}),   NG(2, "random", {1, 2}, false), NG(3, "random", {3, 99}),
      NG(4, "random", {98, 99}), NG(5, "random", {2}),           NG(1, "random", {3}),
  };
  NodeGroupExits exits(groups, nodes, allWritten(nodes));
  EXPECT_EQ(exits.exitFor(1), (RuleTarget{"balancerTag", "group-1"}));
  EXPECT_EQ(exits.exitFor(2), std::nullopt);
  // With 99 unknown, one member is left; no balancer is built for it, so the target is the node's
  // own outbound.
  EXPECT_EQ(exits.exitFor(3), (RuleTarget{"outboundTag", "[proxy-3]"}));
  EXPECT_EQ(exits.exitFor(4), std::nullopt);
  // Groups 4 and 2 both have no exit; this call tells an enabled group without usable members from
  // a disabled one.
  EXPECT_TRUE(exits.lostAllMembers(4));
  EXPECT_FALSE(exits.lostAllMembers(2));  // disabled: not there at all, nothing lost
  EXPECT_EQ(exits.exitFor(5), (RuleTarget{"outboundTag", "[proxy-2]"}));
  EXPECT_EQ(exits.exitFor(6), std::nullopt);
  EXPECT_EQ(exits.exitFor(0), std::nullopt);
  EXPECT_EQ(exits.exitFor(-1), std::nullopt);

  auto built = buildBalancers(groups, nodes, allWritten(nodes));
  // Id 6 names no group, and direct outbounds are skipped, so the search below runs for group 1.
  for (int32_t id = 1; id <= 6; ++id) {
    auto exit = exits.exitFor(id);
    if (!exit || exit->key != "balancerTag") continue;
    bool found = false;
    for (const auto& b : built.balancers) found = found || b["tag"] == exit->value;
    EXPECT_TRUE(found) << exit->value;
  }
}

// A member whose link the engine cannot use has no outbound: selectors and
// the observatory leave it out, and a group left with one usable member
// routes to that member.
TEST(XrayBalancers, MembersWithoutOutboundAreLeftOut) {
  std::vector<ProxyNode> nodes = {N(1), N(2), N(3), N(4)};
  // Node 4 is in the node list but refused here, so the outbound record decides who is usable.
  XrayNodeOutbounds written = allWritten({N(1), N(2), N(3)});
  written.refused("proxy-4", "端口无效: 65536");
  std::vector<NodeGroup> groups = {NG(1, "fallback", {1, 2, 4}), NG(2, "random", {3, 4}), NG(3, "random", {4})};
  auto got = buildBalancers(groups, nodes, written);
  ASSERT_EQ(got.balancers.size(), 1u);
  EXPECT_EQ(got.balancers[0]["selector"], json({"[proxy-1]", "[proxy-2]"}));
  EXPECT_EQ((*got.observatory)["subjectSelector"], json({"[proxy-1]", "[proxy-2]"}));

  NodeGroupExits exits(groups, nodes, written);
  EXPECT_EQ(exits.exitFor(2), (RuleTarget{"outboundTag", "[proxy-3]"}));
  EXPECT_EQ(exits.exitFor(3), std::nullopt);
  EXPECT_TRUE(exits.lostAllMembers(3));
}

}  // namespace
}  // namespace korb
