// The subscription subsystem as the App uses it: expansion of subscription
// sources at apply time, and the device-report and subscription-refresh
// loops. What the loops do on their schedules comes with the subscription
// and center-service code; until then they only keep their place among the
// service's loops and end at the stop signal.
#pragma once

#include <memory>

#include "core/app/collaborators.h"
#include "subscriptions/center_client.h"

namespace korb {

class Subscriptions : public SubscriptionService {
 public:
  explicit Subscriptions(std::shared_ptr<CenterClient> center) : center_(std::move(center)) {}

  Result<ExpandedOutbounds> expandOutbounds(std::vector<ProxyNode> nodes, std::vector<DeviceGroup> groups,
                                            std::vector<NodeGroup> nodeGroups,
                                            const std::vector<SubSource>& sources) const override;
  void runDeviceReportLoop(const StopSignal& stop) override;
  void runSubscriptionRefreshLoop(const StopSignal& stop) override;

  CenterClient* center() const { return center_.get(); }

 private:
  std::shared_ptr<CenterClient> center_;
};

}  // namespace korb
