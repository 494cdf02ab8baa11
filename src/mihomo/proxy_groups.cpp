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
    entry["type"] = "load-balance";
    entry["strategy"] = group.strategy == "roundRobin" ? "round-robin" : "consistent-hashing";
  }
  return entry;
}

const ProxyNode* wantedDefault(const std::vector<ProxyNode>& used) {
  for (const auto& n : used) {
    if (n.enabled && n.isDefault && !n.outboundTag.empty()) return &n;
  }
  for (const auto& n : used) {
    if (n.enabled && !n.outboundTag.empty()) return &n;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> ProxyNames::target(const std::string& exitTag) const {
  if (exitTag == "DIRECT" || exitTag == "direct") return "DIRECT";
  if (exitTag == "REJECT" || exitTag == "block") return "REJECT";
  if (has(exitTag)) return exitTag;
  return std::nullopt;
}

std::map<int32_t, std::string> nodeTagMap(const std::vector<ProxyNode>& used, const ProxyNames& names) {
  std::map<int32_t, std::string> tags;
  for (const auto& n : used) {
    if (!n.outboundTag.empty() && names.has(n.outboundTag)) tags.emplace(n.id, n.outboundTag);
  }
  return tags;
}

std::vector<std::string> nodeGroupMembers(const NodeGroup& group, const std::map<int32_t, std::string>& tags) {
  std::vector<std::string> members;
  for (int32_t id : group.nodeIds) {
    if (auto it = tags.find(id); it != tags.end()) members.push_back(it->second);
  }
  return members;
}

json buildProxyGroups(const std::vector<NodeGroup>& nodeGroups, const std::map<int32_t, std::string>& tags) {
  json out = json::array();
  for (const auto& g : nodeGroups) {
    if (!g.enabled) continue;
    auto members = nodeGroupMembers(g, tags);
    if (members.size() >= 2) out.push_back(groupEntry(g, std::move(members)));
  }
  return out;
}

std::map<int32_t, std::string> clashNodeGroupTargets(const std::vector<NodeGroup>& nodeGroups,
                                                     const std::map<int32_t, std::string>& tags) {
  std::map<int32_t, std::string> targets;
  for (const auto& g : nodeGroups) {
    if (!g.enabled) continue;
    auto members = nodeGroupMembers(g, tags);
    if (members.size() >= 2) {
      targets.emplace(g.id, g.BalancerTag());
    } else if (members.size() == 1) {
      targets.emplace(g.id, std::move(members.front()));
    }
  }
  return targets;
}

DefaultTarget chooseDefaultTarget(const std::vector<ProxyNode>& used, const ProxyNames& names, LostExits& lost) {
  const ProxyNode* wanted = wantedDefault(used);
  if (wanted && names.has(wanted->outboundTag)) return {wanted->outboundTag, true};

  DefaultTarget fallback{"REJECT", false};
  for (const auto& n : used) {
    if (n.enabled && !n.outboundTag.empty() && names.has(n.outboundTag)) {
      fallback = {n.outboundTag, true};
      break;
    }
  }
  if (wanted) {
    lost.note("默认出口", wanted->outboundTag, names.whyMissing(wanted->outboundTag), fallback.target);
  } else {
    KLOG("[Mihomo] 没有可用的代理节点，需要代理的流量将被拒绝");
  }
  return fallback;
}

ExitTargets::ExitTargets(const std::vector<NodeGroup>& nodeGroups, const std::vector<ProxyNode>& used,
                         const ProxyNames& names, LostExits& lost)
    : nodeGroups_(nodeGroups),
      names_(names),
      lost_(lost),
      nodeGroupTargets_(clashNodeGroupTargets(nodeGroups, nodeTagMap(used, names))),
      default_(chooseDefaultTarget(used, names, lost)) {}

std::optional<std::string> ExitTargets::nodeGroupTarget(int32_t nodeGroupId) const {
  if (nodeGroupId <= 0) return std::nullopt;
  auto it = nodeGroupTargets_.find(nodeGroupId);
  if (it == nodeGroupTargets_.end()) return std::nullopt;
  return it->second;
}

std::string ExitTargets::whyNodeGroupMissing(int32_t nodeGroupId) const {
  for (const auto& g : nodeGroups_) {
    if (g.id != nodeGroupId) continue;
    return g.enabled ? "节点组没有可用节点" : "节点组未启用";
  }
  return "节点组不存在";
}

std::string ExitTargets::forGroup(const DeviceGroup& group) const {
  if (auto t = nodeGroupTarget(group.nodeGroupId)) return *t;
  const std::string what = strf("设备组 %s 的出口", group.name);
  if (group.nodeGroupId > 0) {
    lost_.note(what, strf("group-%d", group.nodeGroupId), whyNodeGroupMissing(group.nodeGroupId),
               group.outboundTag.empty() ? default_.target : group.outboundTag);
  }
  if (group.outboundTag.empty()) return default_.target;
  if (auto t = names_.target(group.outboundTag)) return *t;
  lost_.note(what, group.outboundTag, names_.whyMissing(group.outboundTag), default_.target);
  return default_.target;
}

std::string ExitTargets::forLanProxy(const HttpProxy* proxy) const {
  if (!proxy) return default_.target;
  if (auto t = nodeGroupTarget(proxy->nodeGroupId)) return *t;
  const bool ownTag = !proxy->outboundTag.empty() && proxy->outboundTag != "auto";
  if (proxy->nodeGroupId > 0) {
    lost_.note("内网 HTTP 代理的出口", strf("group-%d", proxy->nodeGroupId), whyNodeGroupMissing(proxy->nodeGroupId),
               ownTag ? proxy->outboundTag : default_.target);
  }
  if (!ownTag) return default_.target;
  if (auto t = names_.target(proxy->outboundTag)) return *t;
  lost_.note("内网 HTTP 代理的出口", proxy->outboundTag, names_.whyMissing(proxy->outboundTag), default_.target);
  return default_.target;
}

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
  return default_.node ? default_.target : "DIRECT";
}

}  // namespace korb::mihomo
