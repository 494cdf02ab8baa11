// The subscription service the composition root builds: the report
// schedule's random source, the record of which sources a refresh or a
// test is working on, which the loop and the routes share, and what the
// last apply's expansion handed the engine of each source.
#pragma once

#include <functional>
#include <memory>

#include "subscriptions/engine_source_views.h"
#include "subscriptions/source_activity.h"
#include "subscriptions/subscription_run.h"
#include "subscriptions/subscription_service.h"

namespace korb {

class SubscriptionManager : public Subscriptions {
 public:
  // random gives the report schedule's jitter (a fraction in [0, 1)); the
  // system's generator when empty.
  explicit SubscriptionManager(std::shared_ptr<CenterClient> center, std::function<double()> random = {});

  Result<ExpandedOutbounds> expandOutbounds(std::vector<ProxyNode> nodes, std::vector<DeviceGroup> groups,
                                            std::vector<NodeGroup> nodeGroups, const std::vector<SubSource>& sources,
                                            StoredIdFloor floor) const override;
  void runDeviceReportLoop(App& app, const StopSignal& stop) override;
  void runSubscriptionRefreshLoop(App& app, const StopSignal& stop) override;

  Result<SourceAdded> addSourceByURL(App& app, const std::string& url, const std::string& name, int32_t intervalMinutes,
                                     const StopSignal* cancel = nullptr) override;
  Result<SourceAdded> addSourceFromText(App& app, const std::string& content, const std::string& name,
                                        const StopSignal* cancel = nullptr) override;
  Result<RefreshOutcome> refreshSource(App& app, int32_t id, const StopSignal* cancel = nullptr) override;
  Result<SourceNodeTested> testSourceNode(App& app, int32_t sourceId, int64_t index,
                                          const StopSignal* cancel = nullptr) override;
  Result<SourceNodesTested> testAllSourceNodes(App& app, int32_t sourceId, const StopSignal* cancel = nullptr) override;

  // What a refresh, an addition or a node test of the app works with.
  SubscriptionRun run(App& app, const StopSignal* cancel = nullptr) {
    return SubscriptionRun::of(app, activity_, views_.get(), cancel);
  }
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
