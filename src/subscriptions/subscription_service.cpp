#include "subscriptions/subscription_service.h"

#include <algorithm>

#include "subscriptions/subscription_expand.h"

namespace korb {

namespace {

StoredIdFloor storedIdFloor(const Store& store) {
  return store.Read([](const StoreData& d) {
    StoredIdFloor f;
    for (const ProxyNode& n : d.nodes) f.nodeId = std::max(f.nodeId, n.id);
    for (const NodeGroup& g : d.nodeGroups) f.nodeGroupId = std::max(f.nodeGroupId, g.id);
    return f;
  });
}

}  // namespace

Result<ExpandedOutbounds> Subscriptions::expandOutbounds(std::vector<ProxyNode> nodes, std::vector<DeviceGroup> groups,
                                                         std::vector<NodeGroup> nodeGroups,
                                                         const std::vector<SubSource>& sources) const {
  const StoredIdFloor floor = store_ ? storedIdFloor(*store_) : StoredIdFloor{};
  return expandSubscriptionSourceOutbounds(std::move(nodes), std::move(groups), std::move(nodeGroups), sources, floor);
}

void Subscriptions::runDeviceReportLoop(const StopSignal& stop) { stop.wait(); }

void Subscriptions::runSubscriptionRefreshLoop(const StopSignal& stop) { stop.wait(); }

}  // namespace korb
