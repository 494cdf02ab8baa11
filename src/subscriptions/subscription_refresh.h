// Subscription sources added by URL are downloaded again on their schedule
// or on demand, so their node lists follow the provider. A failed attempt
// keeps the last good list; a new list keeps, for every link it still has,
// the copy mark and the engine-test result the old one held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"
#include "subscriptions/subscription_run.h"
#include "subscriptions/subscription_service.h"

namespace korb {

// Whether the source should be refreshed at now: an interval above 0 counts
// from the later of the last success and the last attempt (never tried:
// due); daily sources are due once after local midnight, a failed attempt
// of the day being retried no sooner than 30 minutes later. Pasted sources
// never are.
bool subscriptionRefreshDue(const SubSource& source, WallTime now);

// For each fresh node whose link an old node has (the later one when two
// do), else whose link identity one has (a renamed node), the old node's
// copy mark and engine-test figures.
void preserveSubscriptionNodeState(std::vector<SubNode>& fresh, const std::vector<SubNode>& old);

// Subscriptions::refreshSource within a run.
Result<RefreshOutcome> refreshSubSource(const SubscriptionRun& run, int32_t id);

// One pass of the schedule: each due source in stored order, one after
// another, each with its log lines.
void refreshDueSubSources(const SubscriptionRun& run, WallTime now);

}  // namespace korb
