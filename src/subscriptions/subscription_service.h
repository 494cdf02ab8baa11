// The subscription subsystem as the App uses it: expansion of subscription
// sources at apply time, the device-report and subscription-refresh loops,
// the record of which sources a refresh or a test is working on, which the
// loop and the routes share, and what other subsystems may use (the
// center's envelope and relays, the ICMP ping, the node probe, the sources'
// refresh, edits and node tests), as they include only this header.
#pragma once

#include <functional>
#include <memory>

#include "core/app/collaborators.h"
#include "core/store/store.h"
#include "subscriptions/answer_status.h"
#include "subscriptions/center_client.h"
#include "subscriptions/center_envelope.h"
#include "subscriptions/center_relays.h"
#include "subscriptions/engine_source_views.h"
#include "subscriptions/free_subscriptions.h"
#include "subscriptions/icmp_ping.h"
#include "subscriptions/node_probe.h"
#include "subscriptions/source_activity.h"
#include "subscriptions/source_node_tests.h"
#include "subscriptions/subscription_refresh.h"
#include "subscriptions/subscription_run.h"
#include "subscriptions/subscription_sources.h"

namespace korb {

class Subscriptions : public SubscriptionService {
 public:
  // random gives the report schedule's jitter (a fraction in [0, 1)); the
  // system's generator when empty.
  explicit Subscriptions(std::shared_ptr<CenterClient> center, std::function<double()> random = {});

  Result<ExpandedOutbounds> expandOutbounds(std::vector<ProxyNode> nodes, std::vector<DeviceGroup> groups,
                                            std::vector<NodeGroup> nodeGroups, const std::vector<SubSource>& sources,
                                            StoredIdFloor floor) const override;
  void runDeviceReportLoop(App& app, const StopSignal& stop) override;
  void runSubscriptionRefreshLoop(App& app, const StopSignal& stop) override;

  CenterClient* center() const { return center_.get(); }
  // What a refresh, an addition or a node test of the app works with.
  SubscriptionRun run(App& app) { return SubscriptionRun::of(app, activity_, views_.get()); }
  // What the last apply's expansion handed the engine of each source.
  const EngineSourceViews& engineViews() const { return *views_; }

 private:
  std::shared_ptr<CenterClient> center_;
  std::function<double()> random_;
  SourceActivity activity_;
  // Written by the expansion, which the apply calls through a const
  // interface.
  std::shared_ptr<EngineSourceViews> views_ = std::make_shared<EngineSourceViews>();
};

}  // namespace korb
