// The center's catalogue of free subscriptions, cached in data.json so the
// list shows even when the center cannot be reached, and the import of one
// entry as an ordinary subscription source that refreshes every six hours.
// The catalogue comes over the signed exchange; a free subscription's own
// content does too when its address is one of the center's.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/engine/kernel.h"
#include "core/store/records.h"
#include "subscriptions/subscription_fetch.h"
#include "subscriptions/subscription_service.h"

namespace korb {

class Store;
class CenterClient;

inline constexpr int32_t kFreeSubscriptionRefreshMinutes = 360;
inline constexpr const char* kFreeCatalogUnreachable = "订阅目录服务尚未连接";

// ---- the store's records ----
// Replaces the cached catalogue as a whole and saves; a failed save puts the
// earlier list back and gives the error.
Status setFreeCatalog(Store& store, std::vector<FreeSubscription> list);

struct AddedFreeSubscription {
  int32_t id = 0;
  bool existed = false;  // a source had the URL already; nothing was added
};
// Adds the source unless one has the same URL (both trimmed), with the next
// source ID, emptying the pending import records, and saves. A failed save
// takes the source, the counter and the records back and gives the error.
Result<AddedFreeSubscription> addFreeSubscription(Store& store, SubSource source);

std::vector<FreeSubscriptionImport> pendingFreeImports(const Store& store);
// Removes every pending record of the event and saves; a failed save puts
// them back and gives the error.
Status ackFreeImport(Store& store, const std::string& eventId);

}  // namespace korb
