#include "subscriptions/subscription_run.h"

#include <thread>

#include "core/app/app.h"
#include "core/store/store.h"
#include "subscriptions/icmp_ping.h"
#include "subscriptions/subscription_expand.h"

namespace korb {

namespace {

constexpr const char* kApplyRunning = "当前正在重载配置，请稍后再试";
// How long a re-apply waits for an apply already running (an engine start
// may take minutes on a slow router).
constexpr auto kApplyWait = std::chrono::minutes(5);

}  // namespace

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
  auto applied = run.app.applyConfig();
  if (!applied && applied.error().message() == kApplyRunning) {
    // That apply may have read the store before this change: wait for it
    // and apply once more.
    const auto until = std::chrono::steady_clock::now() + kApplyWait;
    while (run.app.reloading() && std::chrono::steady_clock::now() < until) {
      if (run.stop.waitFor(std::chrono::milliseconds(100))) return kServiceStopping;
    }
    applied = run.app.applyConfig();
  }
  return applied ? "" : applied.error().message();
}

}  // namespace korb
