#include "subscriptions/subscription_service.h"

#include "subscriptions/subscription_expand.h"

namespace korb {

Result<ExpandedOutbounds> Subscriptions::expandOutbounds(std::vector<ProxyNode> nodes, std::vector<DeviceGroup> groups,
                                                         std::vector<NodeGroup> nodeGroups,
                                                         const std::vector<SubSource>& sources) const {
  return expandSubscriptionSourceOutbounds(std::move(nodes), std::move(groups), std::move(nodeGroups), sources);
}

void Subscriptions::runDeviceReportLoop(const StopSignal& stop) { stop.wait(); }

void Subscriptions::runSubscriptionRefreshLoop(const StopSignal& stop) { stop.wait(); }

}  // namespace korb
