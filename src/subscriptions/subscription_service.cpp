/*
 * Joins the subscription operations to the service interface the App calls. Requests on a source
 * get a fresh SubscriptionRun and pass to free functions, while the manager keeps what must
 * outlive a call: the busy-source record, the random source and the views last expanded. An
 * expansion writes those views, and a later refresh compares against them to decide whether the
 * engine needs another apply.
 */
#include <mutex>
#include <random>

#include "core/app/app.h"
#include "core/app/loop_ticker.h"
#include "subscriptions/device_reporting.h"
#include "subscriptions/free_subscriptions.h"
#include "subscriptions/source_node_tests.h"
#include "subscriptions/subscription_expand.h"
#include "subscriptions/subscription_manager.h"
#include "subscriptions/subscription_refresh.h"
#include "subscriptions/subscription_sources.h"

namespace korb {

namespace {

// Generator and mutex sit behind shared_ptr because std::function needs a copyable target and a
// mutex is not copyable. Copies therefore draw from one sequence, one draw at a time.
std::function<double()> systemFraction() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [gen, mu] {
    std::lock_guard lk(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
  };
}

}  // namespace

std::shared_ptr<Subscriptions> newSubscriptions(std::shared_ptr<CenterClient> center) {
  return std::make_shared<SubscriptionManager>(std::move(center));
}

// Calling an empty std::function throws, so it is replaced here and random_ can be called without
// a check.
SubscriptionManager::SubscriptionManager(std::shared_ptr<CenterClient> center, std::function<double()> random)
    : center_(std::move(center)), random_(random ? std::move(random) : systemFraction()) {}

Result<ExpandedOutbounds> SubscriptionManager::expandOutbounds(std::vector<ProxyNode> nodes,
                                                               std::vector<DeviceGroup> groups,
                                                               std::vector<NodeGroup> nodeGroups,
                                                               const std::vector<SubSource>& sources,
                                                               StoredIdFloor floor) const {
  auto expanded =
      expandSubscriptionSourceOutbounds(std::move(nodes), std::move(groups), std::move(nodeGroups), sources, floor);
  // Views of an earlier expansion must not outlive a failed one: a refresh that matched them would
  // skip its apply.
  if (!expanded) {
    views_->clear();
    return expanded;
  }
  std::map<int32_t, std::string> views;
  // Read from the result, because the groups parameter was moved from above. Groups with source
  // IDs 0, 7 and 7 give one view, for 7, or none when sources lacks that ID.
  for (const DeviceGroup& g : expanded->groups) {
    if (g.subSourceId <= 0 || views.contains(g.subSourceId)) continue;
    for (const SubSource& s : sources) {
      if (s.id == g.subSourceId) views.emplace(s.id, subscriptionEngineView(s));
    }
  }
  // Recorded before the engine has taken the result, so a reader must also check that the engine
  // is running, as engineHasSourceAsStored does.
  views_->record(std::move(views));
  return expanded;
}

void SubscriptionManager::runDeviceReportLoop(App& app, const StopSignal& stop) {
  // The callback reads centerURL at every report, so a changed address holds from the next one. It
  // keeps references to app and this manager, which must outlive the loop.
  DeviceReportLoopDeps deps{app.store(), app.clock(), random_, [&app, this](const StopSignal& s) {
                              const std::string url = app.cfg().get()->centerURL;
                              return sendDeviceReport(url, center_.get(), &app.store(), &s);
                            }};
  if (app.loopPoll().count() > 0) deps.slice = app.loopPoll();
  // The bare name would find this member function, which hides the free one.
  korb::runDeviceReportLoop(deps, stop);
}

void SubscriptionManager::runSubscriptionRefreshLoop(App& app, const StopSignal& stop) {
  // Pending import records of an older data file go within a minute; due
  // sources are refreshed one after another. A pass longer than a minute
  // delays the next one.
  auto pass = [&app, this] {
    flushFreeImports(&app.store(), app.freeReportMu());
    // A run built anew per pass picks up the current download settings. Without a cancel it waits
    // on the app's own stop signal, not on the stop given to this loop.
    refreshDueSubSources(run(app), app.clock().now());
  };
  // The first pass runs at once, so sources already due at start-up do not wait for a tick.
  pass();
  runTickLoop(app.clock(), stop, App::kSubscriptionRefreshInterval, app.loopPoll(), [&](MonoTime) { pass(); });
}

Result<SourceAdded> SubscriptionManager::addSourceByURL(App& app, const std::string& url, const std::string& name,
                                                        int32_t intervalMinutes, const StopSignal* cancel) {
  return addSubSourceByURL(run(app, cancel), url, name, intervalMinutes);
}

Result<SourceAdded> SubscriptionManager::addSourceFromText(App& app, const std::string& content,
                                                           const std::string& name, const StopSignal* cancel) {
  return addSubSourceFromText(run(app, cancel), content, name);
}

// The run carries the manager's one activity_ record, so a request and the schedule meet there:
// whichever claims the source second is refused.
Result<RefreshOutcome> SubscriptionManager::refreshSource(App& app, int32_t id, const StopSignal* cancel) {
  return refreshSubSource(run(app, cancel), id);
}

Result<SourceNodeTested> SubscriptionManager::testSourceNode(App& app, int32_t sourceId, int64_t index,
                                                             const StopSignal* cancel) {
  // Qualified for the same reason as in the report loop: the member of this name hides the free
  // function.
  return korb::testSourceNode(run(app, cancel), sourceId, index);
}

Result<SourceNodesTested> SubscriptionManager::testAllSourceNodes(App& app, int32_t sourceId,
                                                                  const StopSignal* cancel) {
  return korb::testAllSourceNodes(run(app, cancel), sourceId);
}

}  // namespace korb
