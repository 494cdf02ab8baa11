// Device groups may name a subscription source as their exit; at apply time
// such a source becomes runtime nodes and, for several nodes, a node group.
#pragma once

#include <vector>

#include "base/error.h"
#include "core/app/collaborators.h"
#include "core/store/records.h"

namespace korb {

// Copies of the lists with every source that a group names expanded into
// what the engine needs. Fails, with nothing returned, when a group names a
// source that does not exist or a source that has no usable node.
Result<ExpandedOutbounds> expandSubscriptionSourceOutbounds(std::vector<ProxyNode> nodes,
                                                            std::vector<DeviceGroup> groups,
                                                            std::vector<NodeGroup> nodeGroups,
                                                            const std::vector<SubSource>& sources);

}  // namespace korb
