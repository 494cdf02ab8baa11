/*
 * Checks which nodes a configuration needs, given the device groups, node groups and LAN proxy
 * that refer to them. Small builders make records whose tags follow from their ids, and a table of
 * cases passes them to filterUsedNodesForConfig and compares the chosen ids in order. Further
 * tests cover missing and shared tags, the hand-over to orderedNodesWithChain, and the server
 * names taken from node links.
 */
#include "core/policy/used_nodes.h"

#include <gtest/gtest.h>

#include "core/policy/chain_proxy.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::ids;

// The tag and link derive from the id, so a group exit of "proxy-2" refers to mk(2). A chain of 0
// means the node goes through no other.
ProxyNode mk(int32_t id, bool enabled = true, bool isDefault = false, int32_t chain = 0) {
  ProxyNode n;
  n.id = id;
  n.outboundTag = "proxy-" + std::to_string(id);
  n.enabled = enabled;
  n.isDefault = isDefault;
  n.chainProxyId = chain;
  n.link = "vless://id@n" + std::to_string(id) + ".example:443";
  return n;
}

DeviceGroup group(std::string tag, bool enabled = true) {
  DeviceGroup g;
  g.outboundTag = std::move(tag);
  g.enabled = enabled;
  return g;
}

// The ids need not belong to existing nodes: one case lists 99, which is passed over.
NodeGroup nodeGroup(std::vector<int32_t> ids, bool enabled = true) {
  NodeGroup ng;
  ng.id = 1;
  for (auto id : ids) ng.nodeIds.push_back(id);
  ng.enabled = enabled;
  return ng;
}

HttpProxy lanProxy(std::string tag, bool enabled = true) {
  HttpProxy p;
  p.enabled = enabled;
  p.outboundTag = std::move(tag);
  return p;
}

// The first enabled node is a fallback for when nothing refers to an exit. An enabled group set to
// "direct" already counts as a reference, so that case yields no node, while a LAN proxy on "auto"
// does not count and node 1 is still chosen. Results keep the order of the node list: a node group
// of 3, 2, 99 gives 2, 3.
TEST(FilterUsedNodesForConfig, Cases) {
  struct Case {
    const char* what;
    std::vector<ProxyNode> nodes;
    std::vector<DeviceGroup> groups;
    std::vector<NodeGroup> nodeGroups;
    std::optional<HttpProxy> http;
    std::vector<int32_t> want;
  } cases[] = {
      {"nothing refers: first enabled node", {mk(1, false), mk(2), mk(3)}, {}, {}, {}, {2}},
      {"every default node counts, enabled or not", {mk(1, false, true), mk(2), mk(3, true, true)}, {}, {}, {}, {1, 3}},
      {"nothing refers: no enabled node", {mk(1, false), mk(2, false)}, {}, {}, {}, {}},
      {"nothing refers: disabled groups do not count",
       {mk(1), mk(2)},
       {group("proxy-2", false)},
       {nodeGroup({2}, false)},
       lanProxy("proxy-2", false),
       {1}},
      {"default node counts even when disabled", {mk(1), mk(2, false, true)}, {}, {}, {}, {2}},
      {"device group naming no node: no fallback", {mk(1), mk(2)}, {group("direct")}, {}, {}, {}},
      {"device group exit", {mk(1), mk(2), mk(3)}, {group("proxy-3"), group("")}, {}, {}, {3}},
      {"lan proxy auto adds nothing", {mk(1), mk(2)}, {}, {}, lanProxy("auto"), {1}},
      {"lan proxy exit", {mk(1), mk(2)}, {}, {}, lanProxy("proxy-2"), {2}},
      {"unused enabled node group brings its members", {mk(1), mk(2), mk(3)}, {}, {nodeGroup({3, 2, 99})}, {}, {2, 3}},
      {"chain A->B->C",
       {mk(1, true, false, 2), mk(2, true, false, 3), mk(3), mk(4)},
       {group("proxy-1")},
       {},
       {},
       {1, 2, 3}},
      {"chain cycle ends", {mk(1, true, false, 2), mk(2, true, false, 1), mk(3)}, {group("proxy-2")}, {}, {}, {1, 2}},
      {"chain to a missing node", {mk(1, true, false, 42), mk(2)}, {group("proxy-1")}, {}, {}, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(filterUsedNodesForConfig(c.nodes, c.groups, c.nodeGroups, c.http)), c.want) << c.what;
  }
}

TEST(FilterUsedNodesForConfig, TagRules) {
  // Nodes without a tag are never chosen; nodes sharing a tag come together.
  std::vector<ProxyNode> nodes = {mk(1), mk(2), mk(3)};
  nodes[0].outboundTag = "";
  nodes[2].outboundTag = "proxy-2";
  // Node 1 is enabled but has no tag, so the fallback moves on to proxy-2, and node 3 comes along
  // because it shares that tag.
  EXPECT_EQ(ids(filterUsedNodesForConfig(nodes, {}, {}, std::nullopt)), (std::vector<int32_t>{2, 3}));
  // The fallback belongs to the filter alone: with no references, the collected tags stay empty.
  EXPECT_TRUE(collectUsedNodeTags(nodes, {}, {}, std::nullopt).empty());
}

TEST(FilterUsedNodesForConfig, ChainTargetsOrderedFirstByTheChainHelper) {
  std::vector<ProxyNode> nodes = {mk(1, true, true, 2), mk(2, true, false, 3), mk(3), mk(4)};
  auto chosen = filterUsedNodesForConfig(nodes, {}, {}, std::nullopt);
  ASSERT_EQ(ids(chosen), (std::vector<int32_t>{1, 2, 3}));
  // Node 1 goes through 2 and 2 through 3, so the helper reverses the list order to put each
  // target before the node that needs it.
  EXPECT_EQ(ids(orderedNodesWithChain(chosen)), (std::vector<int32_t>{3, 2, 1}));
}

TEST(ExtractServerDomainsFromNodes, SortedDistinctNames) {
  std::vector<ProxyNode> nodes(5);
  nodes[0].link = "vless://id@B.example.com:443";
  nodes[1].link = "trojan://pw@a.example.com:443";
  nodes[2].link = "vless://id@b.example.com:8443";
  nodes[3].link = "vless://id@192.0.2.1:443";
  nodes[4].link = "garbage";
  // Names are lowercased before comparing, so B.example.com and b.example.com become one. The IP
  // address and the unreadable link add nothing, leaving two names from five nodes.
  EXPECT_EQ(extractServerDomainsFromNodes(nodes), (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_TRUE(extractServerDomainsFromNodes({}).empty());
}

}  // namespace
}  // namespace korb
