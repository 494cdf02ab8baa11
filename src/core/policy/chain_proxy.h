// Chains of nodes: a node may reach its server through another node, its
// chain target, and that one through a further node, up to two hops. Stored
// chains are not re-checked when nodes change later, so the orderings below
// accept any stored shape, cycles included.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "core/policy/node_places.h"
#include "core/store/records.h"

namespace korb {

inline constexpr int kMaxChainHops = 2;

// Whether node nodeId may take chainId as its chain target (0 clears it).
// The error text is the one shown to the user.
Status validateChainProxy(const std::vector<ProxyNode>& nodes, int32_t nodeId, int32_t chainId);

// The same nodes with every enabled chain target that is in the list placed
// before the nodes that use it; each node ID at most once.
std::vector<ProxyNode> orderedNodesWithChain(const std::vector<ProxyNode>& nodes);
// The same order for the nodes at places, as places.
NodePlaces orderedPlacesWithChain(const std::vector<ProxyNode>& nodes, const NodePlaces& places);

// The hops a single-node test builds in front of the node: at most two, the
// farthest first and the node's own chain target last.
std::vector<ProxyNode> chainProxyPath(const ProxyNode& node, const std::vector<ProxyNode>& nodes);

}  // namespace korb
