#include "xray/xray_balancers.h"

#include <set>

namespace korb {

namespace {

constexpr const char* kProbeURL = "https://www.gstatic.com/generate_204";

// Node ID to stored tag, the later node winning where IDs repeat. A node
// without a tag has no outbound to select, so it is left out.
std::unordered_map<int32_t, std::string> tagsByID(const std::vector<ProxyNode>& nodes) {
  std::unordered_map<int32_t, std::string> tags;
  tags.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (n.outboundTag.empty()) {
      tags.erase(n.id);
    } else {
      tags[n.id] = n.outboundTag;
    }
  }
  return tags;
}

// The engine tags of an enabled group's usable members in node_ids order; a
// repeated ID repeats its tag. A member whose outbound the file lacks would
// select nothing, or with a prefix match something else.
std::vector<std::string> memberTags(const NodeGroup& group, const std::unordered_map<int32_t, std::string>& tags,
                                    const XrayNodeOutbounds& outbounds) {
  std::vector<std::string> members;
  if (!group.enabled) return members;
  for (int32_t id : group.nodeIds) {
    auto it = tags.find(id);
    if (it == tags.end()) continue;
    if (auto engineTag = outbounds.engineTag(it->second)) members.push_back(std::move(*engineTag));
  }
  return members;
}

std::string balancerTag(int32_t id) { return "group-" + std::to_string(id); }

}  // namespace

XrayBalancers buildBalancers(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes,
                             const XrayNodeOutbounds& outbounds) {
  XrayBalancers out;
  if (nodeGroups.empty()) return out;
  auto tags = tagsByID(nodes);
  std::vector<std::string> observed;
  for (const auto& group : nodeGroups) {
    auto selector = memberTags(group, tags, outbounds);
    if (selector.size() < 2) continue;
    nlohmann::json balancer = {{"tag", balancerTag(group.id)}, {"selector", selector}};
    bool probed = false;
    if (group.strategy == "random") {
      balancer["strategy"] = {{"type", "random"}};
    } else if (group.strategy == "fallback") {
      balancer["strategy"] = {{"type", "leastPing"}};
      probed = true;
    } else if (group.strategy == "leastLoad") {
      balancer["strategy"] = {{"type", "leastLoad"}, {"settings", {{"expected", 1}}}};
      probed = true;
    } else if (group.strategy == "roundRobin") {
      balancer["strategy"] = {{"type", "roundRobin"}};
    }
    if (probed) observed.insert(observed.end(), selector.begin(), selector.end());
    out.balancers.push_back(std::move(balancer));
  }
  if (!observed.empty()) {
    std::vector<std::string> subjects;
    std::set<std::string> seen;
    for (auto& tag : observed) {
      if (seen.insert(tag).second) subjects.push_back(std::move(tag));
    }
    out.observatory = nlohmann::json{{"subjectSelector", subjects}, {"probeURL", kProbeURL}, {"probeInterval", "5m"}};
  }
  return out;
}

NodeGroupExits::NodeGroupExits(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& nodes,
                               const XrayNodeOutbounds& outbounds) {
  if (nodeGroups.empty()) return;
  auto tags = tagsByID(nodes);
  for (const auto& group : nodeGroups) {
    if (exits_.contains(group.id)) continue;  // the first group with an ID is the one rules mean
    auto members = memberTags(group, tags, outbounds);
    Entry entry;
    if (members.size() >= 2) {
      entry.exit = RuleTarget{"balancerTag", balancerTag(group.id)};
    } else if (members.size() == 1) {
      entry.exit = RuleTarget{"outboundTag", std::move(members.front())};
    } else {
      entry.lostAll = group.enabled && !group.nodeIds.empty();
    }
    exits_.emplace(group.id, std::move(entry));
  }
}

std::optional<RuleTarget> NodeGroupExits::exitFor(int32_t nodeGroupId) const {
  if (nodeGroupId <= 0) return std::nullopt;
  auto it = exits_.find(nodeGroupId);
  return it == exits_.end() ? std::nullopt : it->second.exit;
}

bool NodeGroupExits::lostAllMembers(int32_t nodeGroupId) const {
  if (nodeGroupId <= 0) return false;
  auto it = exits_.find(nodeGroupId);
  return it != exits_.end() && it->second.lostAll;
}

}  // namespace korb
