/*
 * Turns stored node groups into the engine's group entries and resolves stored exits to names the
 * file can hold. Node IDs pass through NodeEntryTags, which is filtered by ProxyNames when it is
 * built, so the written tags must be in names before that. ExitTargets works out the node-group
 * targets and the default once, in its constructor, and the later calls look them up. Group
 * entries and group targets count members in the same way, so a rule names a group only when its
 * entry is built too.
 */
#include "mihomo/proxy_groups.h"

#include "base/strf.h"
#include "base/strings.h"
#include "core/policy/dns_policy.h"
#include "core/system/logger.h"

namespace korb::mihomo {

namespace {

using nlohmann::json;

// The engine's health-check interval of a group, in seconds.
constexpr int kGroupCheckInterval = 300;

json groupEntry(const NodeGroup& group, std::vector<std::string> members) {
  json entry = {{"name", group.BalancerTag()},
                {"proxies", std::move(members)},
                {"url", kHealthCheckURL},
                {"interval", kGroupCheckInterval},
                {"lazy", true}};
  // The stored strategy is compared exactly: the API stores these words.
  if (group.strategy == "fallback") {
    entry["type"] = "fallback";
  } else if (group.strategy == "leastLoad") {
    entry["type"] = "url-test";
  } else {
    // Every other stored word lands here, an empty one included; only "roundRobin" rotates, the
    // rest hash.
    entry["type"] = "load-balance";
    entry["strategy"] = group.strategy == "roundRobin" ? "round-robin" : "consistent-hashing";
  }
  return entry;
}

// Leaves out whether the node's entry was written, so the caller can report a default that was
// lost. The flagged node is sought over the whole list first: a default in third place beats an
// unflagged node in first.
const ProxyNode* wantedDefault(const std::vector<ProxyNode>& nodes, const NodePlaces& used) {
  for (uint32_t p : used) {
    if (nodes[p].enabled && nodes[p].isDefault && !nodes[p].outboundTag.empty()) return &nodes[p];
  }
  for (uint32_t p : used) {
    if (nodes[p].enabled && !nodes[p].outboundTag.empty()) return &nodes[p];
  }
  return nullptr;
}

}  // namespace

// The engine's words are matched exactly and before the node tags, so a node tagged "direct"
// cannot be reached by that tag.
std::optional<std::string> ProxyNames::target(const std::string& exitTag) const {
  if (exitTag == "DIRECT" || exitTag == "direct") return "DIRECT";
  if (exitTag == "REJECT" || exitTag == "block") return "REJECT";
  if (has(exitTag)) return exitTag;
  return std::nullopt;
}

// Filtering before indexing decides repeated IDs: if two nodes share ID 7 and only the second has
// an entry, ID 7 finds the second.
NodePlaces NodeEntryTags::withEntry(const std::vector<ProxyNode>& nodes, const NodePlaces& used,
                                    const ProxyNames& names) {
  NodePlaces out;
  for (uint32_t p : used) {
    if (!nodes[p].outboundTag.empty() && names.has(nodes[p].outboundTag)) out.push_back(p);
  }
  return out;
}

NodeEntryTags::NodeEntryTags(const std::vector<ProxyNode>& nodes, const NodePlaces& used, const ProxyNames& names)
    : nodes_(nodes), index_(nodes, withEntry(nodes, used, names)) {}

// The pointer leads into the node list itself, so it holds only while that list is unchanged.
const std::string* NodeEntryTags::find(int32_t id) const {
  auto place = index_.first(id);
  return place ? &nodes_[*place].outboundTag : nullptr;
}

NodeEntryTags nodeTagMap(const std::vector<ProxyNode>& used, const ProxyNames& names) {
  return NodeEntryTags(used, allNodePlaces(used), names);
}

std::vector<std::string> nodeGroupMembers(const NodeGroup& group, const NodeEntryTags& tags) {
  std::vector<std::string> members;
  for (int32_t id : group.nodeIds) {
    if (const std::string* tag = tags.find(id)) members.push_back(*tag);
  }
  return members;
}

std::optional<json> proxyGroupEntry(const NodeGroup& group, const NodeEntryTags& tags) {
  if (!group.enabled) return std::nullopt;
  auto members = nodeGroupMembers(group, tags);
  // A group left with one member gets no entry; clashNodeGroupTargets points its ID straight at
  // that member's tag.
  if (members.size() < 2) return std::nullopt;
  return groupEntry(group, std::move(members));
}

json buildProxyGroups(const std::vector<NodeGroup>& nodeGroups, const NodeEntryTags& tags) {
  json out = json::array();
  for (const auto& g : nodeGroups) {
    if (auto entry = proxyGroupEntry(g, tags)) out.push_back(std::move(*entry));
  }
  return out;
}

std::map<int32_t, std::string> clashNodeGroupTargets(const std::vector<NodeGroup>& nodeGroups,
                                                     const NodeEntryTags& tags) {
  std::map<int32_t, std::string> targets;
  for (const auto& g : nodeGroups) {
    if (!g.enabled) continue;
    const std::string* first = nullptr;
    size_t members = 0;
    for (int32_t id : g.nodeIds) {
      // Counts only IDs with an entry and keeps the first one's tag. IDs {5, 5} count as two, as
      // they do in nodeGroupMembers.
      if (const std::string* tag = tags.find(id); tag && members++ == 0) first = tag;
    }
    if (members >= 2) {
      // emplace keeps the earlier target if a group ID repeats.
      targets.emplace(g.id, g.BalancerTag());
    } else if (members == 1) {
      targets.emplace(g.id, *first);
    }
  }
  return targets;
}

DefaultTarget chooseDefaultTarget(const std::vector<ProxyNode>& used, const ProxyNames& names, LostExits& lost) {
  return chooseDefaultTarget(used, allNodePlaces(used), names, lost);
}

DefaultTarget chooseDefaultTarget(const std::vector<ProxyNode>& nodes, const NodePlaces& used, const ProxyNames& names,
                                  LostExits& lost) {
  const ProxyNode* wanted = wantedDefault(nodes, used);
  if (wanted && names.has(wanted->outboundTag)) return {wanted->outboundTag, true};

  // Unlike wantedDefault, this scan demands a written entry. With default A unwritten and B
  // written, B is returned and A is noted as lost.
  DefaultTarget fallback{"REJECT", false};
  for (uint32_t p : used) {
    const ProxyNode& n = nodes[p];
    if (n.enabled && !n.outboundTag.empty() && names.has(n.outboundTag)) {
      fallback = {n.outboundTag, true};
      break;
    }
  }
  // No wanted node means no enabled node with a tag, so the scan above found nothing either and
  // the target is still "REJECT".
  if (wanted) {
    lost.note("默认出口", wanted->outboundTag, names.whyMissing(wanted->outboundTag), fallback.target);
  } else {
    KLOG("[Mihomo] 没有可用的代理节点，需要代理的流量将被拒绝");
  }
  return fallback;
}

ExitTargets::ExitTargets(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& used,
                         const ProxyNames& names, LostExits& lost)
    : ExitTargets(nodeGroups, used, allNodePlaces(used), names, lost) {}

// The tag index is a temporary: the target map holds its own strings. Choosing the default may
// already add a note to lost here.
ExitTargets::ExitTargets(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes,
                         const NodePlaces& used, const ProxyNames& names, LostExits& lost)
    : nodeGroups_(nodeGroups),
      names_(names),
      lost_(lost),
      nodeGroupTargets_(clashNodeGroupTargets(nodeGroups, NodeEntryTags(nodes, used, names))),
      default_(chooseDefaultTarget(nodes, used, names, lost)) {}

std::optional<std::string> ExitTargets::nodeGroupTarget(int32_t nodeGroupId) const {
  // Zero and below mean that no node group is chosen.
  if (nodeGroupId <= 0) return std::nullopt;
  auto it = nodeGroupTargets_.find(nodeGroupId);
  if (it == nodeGroupTargets_.end()) return std::nullopt;
  return it->second;
}

std::string ExitTargets::whyNodeGroupMissing(int32_t nodeGroupId) const {
  for (const auto& g : nodeGroups_) {
    if (g.id != nodeGroupId) continue;
    // Asked only after the target lookup failed, so an enabled group found here had no member with
    // an entry.
    return g.enabled ? "节点组没有可用节点" : "节点组未启用";
  }
  return "节点组不存在";
}

std::string ExitTargets::forGroup(const DeviceGroup& group) const {
  if (auto t = nodeGroupTarget(group.nodeGroupId)) return *t;
  const std::string what = strf("设备组 %s 的出口", group.name);
  if (group.nodeGroupId > 0) {
    // The replacement named is the group's own tag, not yet checked, so two notes can follow: with
    // group 3 disabled, tag "hk" unwritten and default "us", "group-3" gives way to "hk", then
    // "hk" to "us".
    lost_.note(what, strf("group-%d", group.nodeGroupId), whyNodeGroupMissing(group.nodeGroupId),
               group.outboundTag.empty() ? default_.target : group.outboundTag);
  }
  if (group.outboundTag.empty()) return default_.target;
  if (auto t = names_.target(group.outboundTag)) return *t;
  lost_.note(what, group.outboundTag, names_.whyMissing(group.outboundTag), default_.target);
  return default_.target;
}

std::string ExitTargets::forLanProxy(const HttpProxy* proxy, LostExits* notes) const {
  LostExits& lost = notes ? *notes : lost_;
  if (!proxy) return default_.target;
  if (auto t = nodeGroupTarget(proxy->nodeGroupId)) return *t;
  // An empty tag and "auto" both ask for the default, which is then no loss and gets no note of
  // its own.
  const bool ownTag = !proxy->outboundTag.empty() && proxy->outboundTag != "auto";
  if (proxy->nodeGroupId > 0) {
    lost.note("内网 HTTP 代理的出口", strf("group-%d", proxy->nodeGroupId), whyNodeGroupMissing(proxy->nodeGroupId),
              ownTag ? proxy->outboundTag : default_.target);
  }
  if (!ownTag) return default_.target;
  if (auto t = names_.target(proxy->outboundTag)) return *t;
  lost.note("内网 HTTP 代理的出口", proxy->outboundTag, names_.whyMissing(proxy->outboundTag), default_.target);
  return default_.target;
}

// Adds no note and never falls back to the default, so forDNS can tell a group without an exit and
// try the next.
std::optional<std::string> ExitTargets::groupOwnTarget(const DeviceGroup& group) const {
  if (!activeDeviceGroup(group)) return std::nullopt;
  if (auto t = nodeGroupTarget(group.nodeGroupId)) return t;
  std::string tag(trimSpace(group.outboundTag));
  if (tag.empty()) return std::nullopt;
  return names_.target(tag);
}

std::string ExitTargets::forDNS(const std::vector<const DeviceGroup*>& scopeGroups) const {
  for (const DeviceGroup* g : scopeGroups) {
    if (!g->allDevices) continue;
    if (auto t = groupOwnTarget(*g)) return *t;
  }
  for (const DeviceGroup* g : scopeGroups) {
    if (auto t = groupOwnTarget(*g)) return *t;
  }
  // Without a node the default target is "REJECT", which is replaced here.
  return default_.node ? default_.target : "DIRECT";
}

}  // namespace korb::mihomo
