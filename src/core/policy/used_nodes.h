// Which nodes an engine configuration holds: only those something refers to
// (the default node, device-group exits, node-group members, the LAN HTTP
// proxy's exit, and the chain hops of all of these), or one fallback node
// when nothing refers to any.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/policy/node_places.h"
#include "core/store/records.h"

namespace korb {

// The engine tags of the nodes in use, before the fallback.
std::set<std::string> collectUsedNodeTags(const std::vector<ProxyNode>& nodes, const std::vector<DeviceGroup>& groups,
                                          const std::vector<NodeGroup>& nodeGroups,
                                          const std::optional<HttpProxy>& httpProxy);

// The places of the nodes to write into the configuration, in the order of
// `nodes`.
NodePlaces usedNodePlaces(const std::vector<ProxyNode>& nodes, const std::vector<DeviceGroup>& groups,
                          const std::vector<NodeGroup>& nodeGroups, const std::optional<HttpProxy>& httpProxy);

// The same nodes as copies.
std::vector<ProxyNode> filterUsedNodesForConfig(const std::vector<ProxyNode>& nodes,
                                                const std::vector<DeviceGroup>& groups,
                                                const std::vector<NodeGroup>& nodeGroups,
                                                const std::optional<HttpProxy>& httpProxy);

// The distinct server host names of the nodes' links, sorted.
std::vector<std::string> extractServerDomainsFromNodes(const std::vector<ProxyNode>& nodes);

}  // namespace korb
