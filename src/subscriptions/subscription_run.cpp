#include "subscriptions/subscription_run.h"

#include "core/app/app.h"
#include "core/store/store.h"
#include "subscriptions/icmp_ping.h"
#include "subscriptions/subscription_expand.h"

namespace korb {

SubscriptionRun SubscriptionRun::of(App& app, SourceActivity& activity, const EngineSourceViews* engineViews,
                                    const StopSignal* cancel) {
  const StopSignal& stop = cancel ? *cancel : app.stopSignal();
  NodePingTester pinger = [&stop](const std::string& host, std::chrono::milliseconds timeout) {
    return pingSubNodeHost(host, timeout, &stop);
  };
  return SubscriptionRun{
      app,  activity,   SubscriptionFetchOptions::fromConfig(*app.cfg().get(), app.env()), std::move(pinger),
      stop, engineViews};
}

bool engineHasSourceAsStored(const SubscriptionRun& run, int32_t sourceId) {
  if (!run.engineViews) return false;
  // A failed or unfinished apply may have expanded the source without the
  // engine ever getting it.
  if (run.app.engineStatus().status != kEngineRunning) return false;
  const std::optional<std::string> view = run.app.store().Read([&](const StoreData& d) -> std::optional<std::string> {
    for (const SubSource& s : d.subSources) {
      if (s.id == sourceId) return subscriptionEngineView(s);
    }
    return std::nullopt;
  });
  return view && run.engineViews->holds(sourceId, *view);
}

std::string reapplyForSource(const SubscriptionRun& run, int32_t sourceId) {
  // A proxy the owner stopped stays stopped: the next start picks the new
  // list up.
  if (!run.app.proxyWanted()) return "";
  if (run.app.store().GroupsUsingSubSource(sourceId, true).empty()) return "";
  // An apply under way may have read the store before this change: this
  // one waits for it, or, past the owner's wait, is left to follow it.
  // Whether the owner still wants the proxy is looked at again once the
  // turn comes: a stop during the wait holds.
  auto applied = run.app.applyServiceConfigWhenFree(&run.stop);
  if (applied || applied.error().find<ApplySkipped>()) return "";
  return applied.error().message();
}

}  // namespace korb
