#include "core/policy/used_nodes.h"

#include <map>

#include "core/links/link_inspect.h"

namespace korb {

std::set<std::string> collectUsedNodeTags(const std::vector<ProxyNode>& nodes, const std::vector<DeviceGroup>& groups,
                                          const std::vector<NodeGroup>& nodeGroups,
                                          const std::optional<HttpProxy>& httpProxy) {
  std::map<int32_t, std::string> tagByID;
  std::map<std::string, const ProxyNode*> nodeByTag;
  for (const auto& n : nodes) {
    if (n.outboundTag.empty()) continue;
    tagByID[n.id] = n.outboundTag;
    nodeByTag[n.outboundTag] = &n;
  }

  std::set<std::string> used;
  for (const auto& n : nodes) {
    if (n.isDefault && !n.outboundTag.empty()) used.insert(n.outboundTag);
  }
  for (const auto& g : groups) {
    if (g.enabled && !g.outboundTag.empty()) used.insert(g.outboundTag);
  }
  for (const auto& ng : nodeGroups) {
    if (!ng.enabled) continue;
    for (int32_t id : ng.nodeIds) {
      if (auto it = tagByID.find(id); it != tagByID.end()) used.insert(it->second);
    }
  }
  if (httpProxy && httpProxy->enabled && !httpProxy->outboundTag.empty() && httpProxy->outboundTag != "auto") {
    used.insert(httpProxy->outboundTag);
  }

  // Chain closure: whole passes until one adds nothing. Each pass adds at
  // least one of the finitely many tags, so this ends.
  for (bool added = true; added;) {
    added = false;
    std::vector<std::string> more;
    for (const auto& tag : used) {
      auto n = nodeByTag.find(tag);
      if (n == nodeByTag.end() || n->second->chainProxyId == 0) continue;
      if (auto t = tagByID.find(n->second->chainProxyId); t != tagByID.end() && !used.count(t->second)) {
        more.push_back(t->second);
      }
    }
    for (auto& t : more) added = used.insert(std::move(t)).second || added;
  }
  return used;
}

std::vector<ProxyNode> filterUsedNodesForConfig(const std::vector<ProxyNode>& nodes,
                                                const std::vector<DeviceGroup>& groups,
                                                const std::vector<NodeGroup>& nodeGroups,
                                                const std::optional<HttpProxy>& httpProxy) {
  std::set<std::string> used = collectUsedNodeTags(nodes, groups, nodeGroups, httpProxy);
  if (used.empty()) {
    const ProxyNode* pick = nullptr;
    for (const auto& n : nodes) {
      if (n.enabled && n.isDefault && !n.outboundTag.empty()) {
        pick = &n;
        break;
      }
    }
    if (!pick) {
      for (const auto& n : nodes) {
        if (n.enabled && !n.outboundTag.empty()) {
          pick = &n;
          break;
        }
      }
    }
    if (pick) used.insert(pick->outboundTag);
  }
  std::vector<ProxyNode> out;
  for (const auto& n : nodes) {
    if (!n.outboundTag.empty() && used.count(n.outboundTag)) out.push_back(n);
  }
  return out;
}

std::vector<std::string> extractServerDomainsFromNodes(const std::vector<ProxyNode>& nodes) {
  std::set<std::string> domains;
  for (const auto& n : nodes) {
    if (std::string d = extractServerDomain(n.link); !d.empty()) domains.insert(std::move(d));
  }
  return {domains.begin(), domains.end()};
}

}  // namespace korb
