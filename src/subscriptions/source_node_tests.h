// A source's nodes tested through the running engine (one, or all of them
// one after another) and copied into the owner's own nodes (one, or every
// usable one not copied yet). Results go back into the source's current
// list by link, inside one change of the store, so nothing another request
// changed meanwhile (a copy mark, say) is lost. Refusals carry their status
// (answer_status.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/store/records.h"
#include "subscriptions/subscription_run.h"
#include "subscriptions/subscription_service.h"

namespace korb {

// Subscriptions::testSourceNode and testAllSourceNodes within a run.
Result<SourceNodeTested> testSourceNode(const SubscriptionRun& run, int32_t sourceId, int64_t index);

Result<SourceNodesTested> testAllSourceNodes(const SubscriptionRun& run, int32_t sourceId);

}  // namespace korb
