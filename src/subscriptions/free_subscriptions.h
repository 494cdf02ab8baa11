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

namespace korb {

class Store;
class CenterClient;

inline constexpr int32_t kFreeSubscriptionRefreshMinutes = 360;
inline constexpr const char* kFreeCatalogUnreachable = "订阅目录服务尚未连接";

// ---- the store's records ----
std::vector<FreeSubscription> freeCatalog(const Store& store);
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
// Removes the pending import records; one flush at a time (flushMu is taken
// without waiting: a flush that finds it taken skips its turn). Nothing is
// sent anywhere.
void flushFreeImports(Store* store, std::mutex& flushMu);

// ---- the catalogue and the import ----
// Fetches the catalogue over the signed exchange of kind "catalog" from the
// center's base address and caches it. Errors: "订阅目录服务尚未连接" without
// a center, the exchange's one error, a payload that does not decode, the
// save's.
Result<std::vector<FreeSubscription>> refreshFreeCatalog(const CenterClient* center, Store& store,
                                                         const SubscriptionFetchOptions& opts, const CallContext& ctx);

struct FreeImportAnswer {
  int32_t id = 0;
  bool existing = false;
  int64_t total = 0;  // nodes of the new source, or those the existing one holds
};
// Imports the cached catalogue entry with that ID. Refusals carry their
// status (answer_status.h): 404 "订阅地址不存在，请刷新目录", 400
// "下载订阅失败，请检查网络后重试", 400 "未解析到支持的节点", 500 "保存订阅失败".
Result<FreeImportAnswer> importFreeSubscription(Store& store, uint64_t subscriptionId,
                                                const SubscriptionFetchOptions& opts, const CallContext& ctx,
                                                const Clock& clock);

}  // namespace korb
