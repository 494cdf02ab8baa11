#include "core/policy/used_nodes.h"

#include <set>

#include "core/links/link_inspect.h"
#include "core/policy/node_places.h"

namespace korb {

namespace {

// The tags in use as marks on a tag index of the tagged nodes: a tag no node
// carries (a group's "direct") marks nothing, and each tag is followed to
// its chain hop once.
class UsedTags {
 public:
  explicit UsedTags(const std::vector<ProxyNode>& nodes)
      : nodes_(nodes), tagged_(taggedPlaces(nodes)), tags_(nodes, tagged_), ids_(nodes, tagged_) {
    marked_.assign(tags_.size(), 0);
  }

  void mark(std::string_view tag, bool followHop = true) {
    // Also a tag no node carries counts as something referred to: then no
    // fallback node is taken.
    any_ = true;
    auto [lo, hi] = tags_.find(tag);
    if (lo == hi || marked_[lo]) return;
    marked_[lo] = 1;
    if (!followHop) return;
    // The hop of the tag's last node (a later node with a tag wins, as an
    // ID's last node does), and the hop's hop.
    const ProxyNode& n = nodes_[tags_.place(hi - 1)];
    if (n.chainProxyId == 0) return;
    if (auto hop = ids_.last(n.chainProxyId)) pending_.push_back(*hop);
  }
  void markId(int32_t id) {
    if (auto place = ids_.last(id)) mark(nodes_[*place].outboundTag);
  }
  // Follows every chain hop found so far.
  void close() {
    while (!pending_.empty()) {
      const uint32_t hop = pending_.back();
      pending_.pop_back();
      mark(nodes_[hop].outboundTag);
    }
  }
  bool any() const { return any_; }

  // The places of every node with a marked tag, in list order.
  NodePlaces places() const {
    std::vector<bool> used(nodes_.size());
    for (size_t lo = 0; lo < tags_.size();) {
      size_t hi = lo + 1;
      while (hi < tags_.size() && tags_.tag(hi) == tags_.tag(lo)) ++hi;
      if (marked_[lo]) {
        for (size_t i = lo; i < hi; ++i) used[tags_.place(i)] = true;
      }
      lo = hi;
    }
    NodePlaces out;
    for (uint32_t p = 0; p < used.size(); ++p) {
      if (used[p]) out.push_back(p);
    }
    return out;
  }

 private:
  static NodePlaces taggedPlaces(const std::vector<ProxyNode>& nodes) {
    NodePlaces out;
    for (uint32_t p = 0; p < nodes.size(); ++p) {
      if (!nodes[p].outboundTag.empty()) out.push_back(p);
    }
    return out;
  }

  const std::vector<ProxyNode>& nodes_;
  NodePlaces tagged_;
  TagIndex tags_;
  IdIndex ids_;
  std::vector<uint8_t> marked_;  // at the first position of each tag
  NodePlaces pending_;
  bool any_ = false;
};

void markReferences(UsedTags& used, const std::vector<ProxyNode>& nodes, const std::vector<DeviceGroup>& groups,
                    const std::vector<NodeGroup>& nodeGroups, const std::optional<HttpProxy>& httpProxy) {
  for (const auto& n : nodes) {
    if (n.isDefault && !n.outboundTag.empty()) used.mark(n.outboundTag);
  }
  for (const auto& g : groups) {
    if (g.enabled && !g.outboundTag.empty()) used.mark(g.outboundTag);
  }
  for (const auto& ng : nodeGroups) {
    if (!ng.enabled) continue;
    for (int32_t id : ng.nodeIds) used.markId(id);
  }
  if (httpProxy && httpProxy->enabled && !httpProxy->outboundTag.empty() && httpProxy->outboundTag != "auto") {
    used.mark(httpProxy->outboundTag);
  }
  used.close();
}

}  // namespace

std::set<std::string> collectUsedNodeTags(const std::vector<ProxyNode>& nodes, const std::vector<DeviceGroup>& groups,
                                          const std::vector<NodeGroup>& nodeGroups,
                                          const std::optional<HttpProxy>& httpProxy) {
  UsedTags used(nodes);
  markReferences(used, nodes, groups, nodeGroups, httpProxy);
  std::set<std::string> tags;
  for (uint32_t p : used.places()) tags.insert(nodes[p].outboundTag);
  return tags;
}

NodePlaces usedNodePlaces(const std::vector<ProxyNode>& nodes, const std::vector<DeviceGroup>& groups,
                          const std::vector<NodeGroup>& nodeGroups, const std::optional<HttpProxy>& httpProxy) {
  UsedTags used(nodes);
  markReferences(used, nodes, groups, nodeGroups, httpProxy);
  if (!used.any()) {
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
    // The fallback node alone: its hop is not followed.
    if (pick) used.mark(pick->outboundTag, false);
  }
  return used.places();
}

std::vector<ProxyNode> filterUsedNodesForConfig(const std::vector<ProxyNode>& nodes,
                                                const std::vector<DeviceGroup>& groups,
                                                const std::vector<NodeGroup>& nodeGroups,
                                                const std::optional<HttpProxy>& httpProxy) {
  std::vector<ProxyNode> out;
  for (uint32_t p : usedNodePlaces(nodes, groups, nodeGroups, httpProxy)) out.push_back(nodes[p]);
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
