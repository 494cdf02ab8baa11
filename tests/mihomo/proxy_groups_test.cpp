#include "mihomo/proxy_groups.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/scenario_records.h"

namespace korb::mihomo {
namespace {

using nlohmann::json;
using namespace testing::scenario_parts;

ProxyNames namesOf(const std::vector<ProxyNode>& nodes, std::initializer_list<int> without = {}) {
  ProxyNames names;
  for (const auto& n : nodes) {
    if (std::find(without.begin(), without.end(), n.id) != without.end()) {
      names.refused(n.outboundTag, "链接无法解析");
    } else {
      names.written(n.outboundTag);
    }
  }
  return names;
}

TEST(MihomoProxyGroups, EntriesAndTargetsByUsableMembers) {
  // Node 3's link gave no entry; node 8 is not among the nodes in use.
  const std::vector<ProxyNode> used = {node(1, kVMess, true), node(2, kVLESS), node(3, kBroken), node(4, kSS)};
  const auto tags = nodeTagMap(used, namesOf(used, {3}));
  struct Case {
    NodeGroup group;
    std::optional<json> entry;
    std::optional<std::string> target;
  } cases[] = {
      {nodeGroup(5, "roundRobin", {4, 1}),
       json{{"name", "group-5"},
            {"type", "load-balance"},
            {"strategy", "round-robin"},
            {"proxies", {"proxy-4", "proxy-1"}},
            {"url", kHealthCheckURL},
            {"interval", 300},
            {"lazy", true}},
       "group-5"},
      {nodeGroup(6, "fallback", {1, 2, 1}),
       json{{"name", "group-6"},
            {"type", "fallback"},
            {"proxies", {"proxy-1", "proxy-2", "proxy-1"}},
            {"url", kHealthCheckURL},
            {"interval", 300},
            {"lazy", true}},
       "group-6"},
      {nodeGroup(7, "leastLoad", {1, 2}),
       json{{"name", "group-7"},
            {"type", "url-test"},
            {"proxies", {"proxy-1", "proxy-2"}},
            {"url", kHealthCheckURL},
            {"interval", 300},
            {"lazy", true}},
       "group-7"},
      {nodeGroup(8, "LeastLoad", {1, 2}),
       json{{"name", "group-8"},
            {"type", "load-balance"},
            {"strategy", "consistent-hashing"},
            {"proxies", {"proxy-1", "proxy-2"}},
            {"url", kHealthCheckURL},
            {"interval", 300},
            {"lazy", true}},
       "group-8"},
      // One defined member: the group is that member, and no entry.
      {nodeGroup(9, "random", {3, 2, 8}), std::nullopt, "proxy-2"},
      {nodeGroup(10, "random", {3, 8}), std::nullopt, std::nullopt},
      {nodeGroup(11, "random", {1, 2}, false), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    json entries = buildProxyGroups({c.group}, tags);
    EXPECT_EQ(entries.size(), c.entry ? 1u : 0u) << c.group.id;
    if (c.entry) {
      EXPECT_EQ(entries[0], *c.entry) << c.group.id;
    }
    auto targets = clashNodeGroupTargets({c.group}, tags);
    EXPECT_EQ(targets.contains(c.group.id) ? std::optional(targets[c.group.id]) : std::nullopt, c.target) << c.group.id;
  }
}

TEST(MihomoProxyGroups, DefaultTarget) {
  struct Case {
    const char* name;
    std::vector<ProxyNode> used;
    std::initializer_list<int> unusable;
    DefaultTarget want;
    const char* note;  // the replaced-exit note, "" for none
  } cases[] = {
      {"the default node", {node(1, kVMess), node(2, kVLESS, true)}, {}, {"proxy-2", true}, ""},
      {"else the first enabled node", {node(1, kVMess, false, 0, false), node(2, kVLESS)}, {}, {"proxy-2", true}, ""},
      {"a default node without entry",
       {node(1, kVMess), node(2, kBroken, true)},
       {2},
       {"proxy-1", true},
       "默认出口 proxy-2 不可用（链接无法解析），改用 proxy-1"},
      {"no usable node",
       {node(2, kBroken, true)},
       {2},
       {"REJECT", false},
       "默认出口 proxy-2 不可用（链接无法解析），改用 REJECT"},
      {"no node", {}, {}, {"REJECT", false}, ""},
  };
  for (const auto& c : cases) {
    LostExits lost("[Mihomo]");
    auto got = chooseDefaultTarget(c.used, namesOf(c.used, c.unusable), lost);
    EXPECT_EQ(got.target, c.want.target) << c.name;
    EXPECT_EQ(got.node, c.want.node) << c.name;
    EXPECT_EQ(lost.entries(),
              std::string(c.note).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note})
        << c.name;
  }
}

TEST(MihomoProxyGroups, ExitsOfGroupsTheLanProxyAndDNS) {
  const std::vector<ProxyNode> used = {node(1, kVMess, true), node(2, kVLESS), node(3, kBroken), node(4, kSS)};
  const std::vector<NodeGroup> nodeGroups = {nodeGroup(5, "roundRobin", {2, 4}), nodeGroup(6, "random", {3}),
                                             nodeGroup(7, "random", {2, 4}, false)};
  const ProxyNames names = namesOf(used, {3});
  LostExits lost("[Mihomo]");
  ExitTargets exits(nodeGroups, used, names, lost);

  struct GroupCase {
    DeviceGroup group;
    std::string want;
  } groups[] = {
      {group(1, {"10.0.0.1"}, "", 0, 5), "group-5"},  {group(2, {"10.0.0.2"}, "proxy-2"), "proxy-2"},
      {group(3, {"10.0.0.3"}, "direct"), "DIRECT"},   {group(4, {"10.0.0.4"}, "block"), "REJECT"},
      {group(5, {"10.0.0.5"}, "REJECT"), "REJECT"},   {group(6, {"10.0.0.6"}, "proxy-3"), "proxy-1"},
      {group(7, {"10.0.0.7"}, "", 0, 6), "proxy-1"},  {group(8, {"10.0.0.8"}, "", 0, 7), "proxy-1"},
      {group(9, {"10.0.0.9"}, "", 0, 42), "proxy-1"}, {group(10, {"10.0.0.10"}, ""), "proxy-1"},
  };
  for (const auto& c : groups) EXPECT_EQ(exits.forGroup(c.group), c.want) << c.group.name;
  EXPECT_EQ(lost.entries(), (std::vector<std::string>{
                                "设备组 group-6 的出口 proxy-3 不可用（链接无法解析），改用 proxy-1",
                                "设备组 group-7 的出口 group-6 不可用（节点组没有可用节点），改用 proxy-1",
                                "设备组 group-8 的出口 group-7 不可用（节点组未启用），改用 proxy-1",
                                "设备组 group-9 的出口 group-42 不可用（节点组不存在），改用 proxy-1",
                            }));

  EXPECT_EQ(exits.forLanProxy(nullptr), "proxy-1");
  EXPECT_EQ(exits.forLanProxy(&static_cast<const HttpProxy&>(lanProxy("", 8080, "auto"))), "proxy-1");
  HttpProxy lan = lanProxy("", 8080, "proxy-4", 5);
  EXPECT_EQ(exits.forLanProxy(&lan), "group-5");
  lan.nodeGroupId = 6;
  EXPECT_EQ(exits.forLanProxy(&lan), "proxy-4");
  lan.outboundTag = "proxy-3";
  EXPECT_EQ(exits.forLanProxy(&lan), "proxy-1");

  // DNS: an all-devices group anywhere wins, then the first group with a
  // target; groups that select nothing or name no usable exit pass.
  DeviceGroup noMembers = group(11, {}, "proxy-2");
  DeviceGroup lost3 = group(12, {"10.0.0.12"}, " proxy-3 ");
  DeviceGroup member = group(13, {"10.0.0.13"}, " proxy-4 ");
  DeviceGroup all = allDevices(14, "", 0, 5);
  EXPECT_EQ(exits.forDNS({&noMembers, &lost3, &member, &all}), "group-5");
  EXPECT_EQ(exits.forDNS({&noMembers, &lost3, &member}), "proxy-4");
  EXPECT_EQ(exits.forDNS({&noMembers, &lost3}), "proxy-1");

  // With no usable node the DNS section decides itself between DIRECT and
  // REJECT; the rules get REJECT.
  LostExits none("[Mihomo]");
  const std::vector<NodeGroup> noGroups;
  const std::vector<ProxyNode> noNodes;
  const ProxyNames noNames;
  ExitTargets empty(noGroups, noNodes, noNames, none);
  EXPECT_EQ(empty.forDNS({}), "DIRECT");
  EXPECT_EQ(empty.forGroup(allDevices(1, "")), "REJECT");
}

}  // namespace
}  // namespace korb::mihomo
