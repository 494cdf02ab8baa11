#include "core/policy/chain_proxy.h"

#include <set>
#include <unordered_map>

namespace korb {

namespace {

const ProxyNode* findFirst(const std::vector<ProxyNode>& nodes, int32_t id) {
  for (const auto& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// ID to node, the later node winning where IDs repeat.
std::unordered_map<int32_t, const ProxyNode*> indexByID(const std::vector<ProxyNode>& nodes) {
  std::unordered_map<int32_t, const ProxyNode*> index;
  index.reserve(nodes.size());
  for (const auto& n : nodes) index[n.id] = &n;
  return index;
}

}  // namespace

Status validateChainProxy(const std::vector<ProxyNode>& nodes, int32_t nodeId, int32_t chainId) {
  if (chainId == 0) return {};
  if (chainId == nodeId) return fail("前置代理不能选择自身");
  if (!findFirst(nodes, nodeId)) return fail("节点不存在");
  const ProxyNode* target = findFirst(nodes, chainId);
  if (!target) return fail("前置代理节点不存在");
  if (!target->enabled) return fail("前置代理节点未启用");

  auto index = indexByID(nodes);
  auto nextHop = [&](int32_t id) -> int32_t {
    if (id == nodeId) return chainId;
    auto it = index.find(id);
    return it == index.end() ? 0 : it->second->chainProxyId;
  };
  std::set<int32_t> seen{nodeId};
  int hops = 0;
  for (int32_t cur = chainId; cur != 0; cur = nextHop(cur)) {
    if (seen.contains(cur)) return fail("前置代理不能形成循环");
    seen.insert(cur);
    if (++hops > kMaxChainHops) return fail(errorf("前置代理最多支持 %d 级", kMaxChainHops));
  }
  return {};
}

std::vector<ProxyNode> orderedNodesWithChain(const std::vector<ProxyNode>& nodes) {
  auto index = indexByID(nodes);
  std::set<int32_t> finished, inProgress;
  std::vector<ProxyNode> out;
  out.reserve(nodes.size());
  // Depth-first with an explicit stack: stored chains may be as long as the
  // node list, and the router's thread stacks are small.
  struct Frame {
    const ProxyNode* node;
    bool expanded;
  };
  std::vector<Frame> stack;
  for (const auto& first : nodes) {
    if (finished.contains(first.id) || inProgress.contains(first.id)) continue;
    inProgress.insert(first.id);
    stack.push_back({&first, false});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (!top.expanded) {
        top.expanded = true;
        const ProxyNode& n = *top.node;
        if (n.chainProxyId > 0) {
          auto it = index.find(n.chainProxyId);
          if (it != index.end() && it->second->enabled) {
            const ProxyNode* t = it->second;
            if (!finished.contains(t->id) && !inProgress.contains(t->id)) {
              inProgress.insert(t->id);
              stack.push_back({t, false});
            }
          }
        }
        continue;
      }
      const ProxyNode* n = top.node;
      stack.pop_back();
      inProgress.erase(n->id);
      finished.insert(n->id);
      out.push_back(*n);
    }
  }
  return out;
}

std::vector<ProxyNode> chainProxyPath(const ProxyNode& node, const std::vector<ProxyNode>& nodes) {
  auto index = indexByID(nodes);
  std::vector<ProxyNode> path;
  std::set<int32_t> seen{node.id};
  int32_t cur = node.chainProxyId;
  while (cur != 0 && path.size() < static_cast<size_t>(kMaxChainHops) && !seen.contains(cur)) {
    auto it = index.find(cur);
    if (it == index.end() || !it->second->enabled) break;
    path.insert(path.begin(), *it->second);
    seen.insert(cur);
    cur = it->second->chainProxyId;
  }
  return path;
}

}  // namespace korb
