/*
 * Checks a proposed chain target and turns stored chains into build orders. Validation walks the
 * chain as it would look after the change and refuses loops and excess length with an error. The
 * ordering and path functions take stored data as it is: they never fail, but cut a chain where it
 * loops or where its target is absent or disabled. All of them follow chainProxyId from node to
 * node, and the later node wins where IDs repeat.
 */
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
  // The pointers lead into the caller's vector, so the index is valid only while that vector is
  // neither changed nor destroyed.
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
  // Treats nodeId as if it already pointed to chainId, since the stored node still holds its old
  // target. An unknown ID yields 0, which ends the walk.
  auto nextHop = [&](int32_t id) -> int32_t {
    if (id == nodeId) return chainId;
    auto it = index.find(id);
    return it == index.end() ? 0 : it->second->chainProxyId;
  };
  std::set<int32_t> seen{nodeId};
  int hops = 0;
  // With a limit of 2, setting 1 -> 2 where 2 -> 3 is stored passes with two hops; if 3 -> 4 is
  // stored as well, the third hop fails. If 2 -> 1 is stored, the walk returns to 1, which was
  // seeded in seen, and reports a loop.
  for (int32_t cur = chainId; cur != 0; cur = nextHop(cur)) {
    if (seen.contains(cur)) return fail("前置代理不能形成循环");
    seen.insert(cur);
    if (++hops > kMaxChainHops) return fail(errorf("前置代理最多支持 %d 级", kMaxChainHops));
  }
  return {};
}

NodePlaces orderedPlacesWithChain(const std::vector<ProxyNode>& nodes, const NodePlaces& places) {
  const IdIndex index(nodes, places);
  // Per node ID (by its slot in the index): not seen, in progress, finished.
  enum : uint8_t { kNew, kInProgress, kFinished };
  std::vector<uint8_t> state(index.size(), kNew);
  // State belongs to the ID and not to the place, so a second place with the same ID is skipped
  // once the first has been taken.
  auto stateOf = [&](uint32_t place) -> uint8_t& { return state[*index.slot(nodes[place].id)]; };
  NodePlaces out;
  out.reserve(places.size());
  // Depth-first with an explicit stack: stored chains may be as long as the
  // node list, and the router's thread stacks are small.
  struct Frame {
    uint32_t place;
    bool expanded;
  };
  std::vector<Frame> stack;
  for (uint32_t first : places) {
    uint8_t& firstState = stateOf(first);
    if (firstState != kNew) continue;
    firstState = kInProgress;
    stack.push_back({first, false});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (!top.expanded) {
        // Set before any push, because push_back may reallocate the stack and leave top dangling.
        top.expanded = true;
        const ProxyNode& n = nodes[top.place];
        if (n.chainProxyId > 0) {
          // The later node wins where IDs repeat.
          auto hop = index.last(n.chainProxyId);
          if (hop && nodes[*hop].enabled) {
            // A target already in progress is part of a loop and is not pushed again, which ends
            // the descent. For 1 -> 2 -> 1 starting at 1, the output is 2, then 1.
            if (uint8_t& hopState = stateOf(*hop); hopState == kNew) {
              hopState = kInProgress;
              stack.push_back({*hop, false});
            }
          }
        }
        continue;
      }
      // Copied out first, since pop_back destroys the frame that top refers to.
      const uint32_t place = top.place;
      stack.pop_back();
      stateOf(place) = kFinished;
      out.push_back(place);
    }
  }
  return out;
}

std::vector<ProxyNode> orderedNodesWithChain(const std::vector<ProxyNode>& nodes) {
  std::vector<ProxyNode> out;
  for (uint32_t p : orderedPlacesWithChain(nodes, allNodePlaces(nodes))) out.push_back(nodes[p]);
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
    // Inserting at the front puts the farthest hop first: for 1 -> 2 -> 3 the path of node 1 is 3,
    // 2.
    path.insert(path.begin(), *it->second);
    seen.insert(cur);
    cur = it->second->chainProxyId;
  }
  return path;
}

}  // namespace korb
