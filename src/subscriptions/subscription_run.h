// What the subscription operations (refreshes, additions, node tests and
// copies) work with: the App and its store, the sources being worked on,
// the download settings, the ping and the shut-down signal that ends every
// wait among them.
#pragma once

#include <string>

#include "base/clock.h"
#include "core/engine/kernel.h"
#include "subscriptions/engine_source_views.h"
#include "subscriptions/source_activity.h"
#include "subscriptions/subscription_fetch.h"

namespace korb {

class App;

// The refusal of work that shut-down cut short.
inline constexpr const char* kServiceStopping = "服务正在停止";

struct SubscriptionRun {
  App& app;
  SourceActivity& activity;
  SubscriptionFetchOptions fetch;
  NodePingTester pinger;
  const StopSignal& stop;
  // What the engine was last handed of each source; null: unknown, so
  // every refresh of a source in use applies again.
  const EngineSourceViews* engineViews = nullptr;

  // The App's settings and its shut-down signal, or cancel (which must
  // fire at shut-down too) when given; ICMP pings.
  static SubscriptionRun of(App& app, SourceActivity& activity, const EngineSourceViews* engineViews = nullptr,
                            const StopSignal* cancel = nullptr);
};

// Applies the configuration again when an enabled device group uses the
// source and proxying is on, so its runtime nodes follow the new list. An
// apply already running is waited for and the apply made after it. Gives
// the error text of a failed apply, "" otherwise.
std::string reapplyForSource(const SubscriptionRun& run, int32_t sourceId);

// Whether the running engine already has what the source, as stored now,
// would give it: the engine runs from an apply whose expansion gave the
// source the same view.
bool engineHasSourceAsStored(const SubscriptionRun& run, int32_t sourceId);

}  // namespace korb
