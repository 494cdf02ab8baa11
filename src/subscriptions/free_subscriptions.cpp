/*
 * Keeps the center's list of free subscriptions in the store and turns single entries of it into
 * subscription sources. A refresh fetches the list, parses it and only then replaces the cached
 * copy; an import looks its entry up in that cached copy, so an ID the last saved list lacks is
 * refused without any request. The import downloads and parses outside the store's callbacks, then
 * adds the finished source in one update that checks for the URL again. Each change to the store
 * goes through a single update callback.
 */
#include "subscriptions/free_subscriptions.h"

#include <algorithm>

#include "base/strf.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "subscriptions/answer_status.h"
#include "subscriptions/center_client.h"
#include "subscriptions/free_catalog_reader.h"
#include "subscriptions/subscription_content.h"
#include "subscriptions/subscription_sources.h"
#include "subscriptions/subscription_url.h"

namespace korb {

std::vector<FreeSubscription> freeCatalog(const Store& store) {
  return store.Read([](const StoreData& d) { return d.freeSubscriptions; });
}

Status setFreeCatalog(Store& store, std::vector<FreeSubscription> list) {
  return store.update([&](StoreEdit& e) -> Status {
    e.field(&StoreData::freeSubscriptions) = std::move(list);
    return {};
  });
}

Result<AddedFreeSubscription> addFreeSubscription(Store& store, SubSource source) {
  // Filled in by the callback, but handed out only once the update has succeeded.
  AddedFreeSubscription added;
  const std::string url(trimSpace(source.url));
  auto saved = store.update([&](StoreEdit& e) -> Status {
    // Added meanwhile through the sources routes: found here, under the lock.
    for (const SubSource& s : e.data().subSources) {
      if (trimSpace(s.url) == url) {
        added = {s.id, true};
        return {};
      }
    }
    // A negative counter restarts at 1 before an ID is drawn from it: -3 becomes 1, while 0 is
    // left as it is.
    if (e.data().nextSubSourceId < 0) e.field(&StoreData::nextSubSourceId) = 1;
    added.id = e.AddSubSource(std::move(source));
    // Reached only when a source was really added: the early return for a known URL leaves the
    // pending records alone.
    if (!e.data().freeSubscriptionImports.empty()) e.field(&StoreData::freeSubscriptionImports).clear();
    return {};
  });
  if (!saved) return fail(saved.error());
  return added;
}

std::vector<FreeSubscriptionImport> pendingFreeImports(const Store& store) {
  return store.Read([](const StoreData& d) { return d.freeSubscriptionImports; });
}

Status ackFreeImport(Store& store, const std::string& eventId) {
  return store.update([&](StoreEdit& e) -> Status {
    const auto& imports = e.data().freeSubscriptionImports;
    // An unknown or already acknowledged event counts as success and edits nothing, so
    // acknowledging twice is harmless.
    if (std::ranges::none_of(imports, [&](const FreeSubscriptionImport& i) { return i.eventId == eventId; })) {
      return {};
    }
    std::erase_if(e.field(&StoreData::freeSubscriptionImports),
                  [&](const FreeSubscriptionImport& i) { return i.eventId == eventId; });
    return {};
  });
}

// Acknowledges what is pending at the time of the call. A caller that finds another flush holding
// the mutex returns at once instead of waiting.
void flushFreeImports(Store* store, std::mutex& flushMu) {
  if (!store) return;
  std::unique_lock lk(flushMu, std::try_to_lock);
  if (!lk.owns_lock()) return;
  // The loop runs over a copy, so the erasing done by ackFreeImport cannot disturb it. If two
  // records share an event, the first pass removes both and the second finds nothing to do.
  for (const FreeSubscriptionImport& pending : pendingFreeImports(*store)) {
    if (auto acked = ackFreeImport(*store, pending.eventId); !acked) {
      KLOG("[订阅] ⚠ 清理免费订阅导入记录失败: %v", acked.error());
    }
  }
}

// Nothing is stored before the payload has been fetched and parsed, so a failure up to that point
// leaves the earlier list in place.
Result<std::vector<FreeSubscription>> refreshFreeCatalog(const CenterClient* center, Store& store,
                                                         const SubscriptionFetchOptions& opts, const CallContext& ctx) {
  if (!center) return fail(kFreeCatalogUnreachable);
  auto creds = loadFreeSubscriptionCredentials(opts.freeKey);
  if (!creds) {
    // The cause goes to the log only; the caller gets the exchange's general error.
    KLOG("[订阅] 免费订阅密钥未配置，无法获取订阅目录: %v", creds.error());
    return fail(kFreeAuthUnavailable);
  }
  auto payload = freeSecureFetch(ctx, center->http(), center->baseURL(), "catalog", creds->keyId, creds->clientKey,
                                 opts.exchange, kMaxFreeCatalogBytes);
  if (!payload) {
    if (payload.error().find<FreePayloadTooLarge>()) return fail(freeCatalogTooLarge());
    return fail(payload.error());
  }
  auto list = readFreeCatalog(*payload);
  if (!list) return fail(list.error());
  if (auto saved = setFreeCatalog(store, *list); !saved) return fail(saved.error());
  return list;
}

Result<FreeImportAnswer> importFreeSubscription(Store& store, uint64_t subscriptionId,
                                                const SubscriptionFetchOptions& opts, const CallContext& ctx,
                                                const Clock& clock) {
  std::optional<FreeSubscription> entry;
  // Moving the entry out is fine, as freeCatalog returns a copy and not the store's own list.
  for (FreeSubscription& e : freeCatalog(store)) {
    if (e.id == subscriptionId) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry) return fail(refusal(404, "订阅地址不存在，请刷新目录"));

  const std::string url(trimSpace(entry->url));
  // Spares the download when a source already has this URL, and answers with that source's stored
  // node count. No lock is held from here to the adding, hence the second check in
  // addFreeSubscription.
  auto known = store.Read([&](const StoreData& d) -> std::optional<FreeImportAnswer> {
    for (const SubSource& s : d.subSources) {
      if (trimSpace(s.url) == url) return FreeImportAnswer{s.id, true, static_cast<int64_t>(s.nodes.size())};
    }
    return std::nullopt;
  });
  if (known) return *known;

  // No network fault can be blamed when the catalogue's own address is
  // unusable: the refusal names it, escaped, without its secrets.
  if (!isCleanOutsideText(url, OutsideText::Value)) {
    return fail(refusal(400, strf("订阅地址含有控制字符: %q", redactSubscriptionURL(url))));
  }
  auto body = fetchSubscriptionURL(&store, entry->url, opts, ctx);
  if (!body) {
    KLOG("[订阅] 免费订阅 %s 下载失败: %v", entry->name, body.error());
    return fail(refusal(400, "下载订阅失败，请检查网络后重试"));
  }
  auto parsed = parseSubscriptionContent(std::move(*body));
  body = std::string();
  if (!parsed) return fail(refusal(400, parsed.error().message()));
  std::vector<SubNode> nodes = std::move(*parsed);
  if (nodes.empty()) return fail(refusal(400, "未解析到支持的节点"));
  for (SubNode& n : nodes) n.testResult = "untested";

  SubSource source;
  source.name = boundedSourceName(entry->name);
  source.url = entry->url;
  // Counted before the nodes are moved into the source, which leaves the local vector without
  // them.
  const int64_t total = static_cast<int64_t>(nodes.size());
  source.nodes = std::move(nodes);
  source.refreshIntervalMinutes = kFreeSubscriptionRefreshMinutes;
  source.updatedAt = source.lastAttemptAt = Time::now(clock);
  auto added = addFreeSubscription(store, std::move(source));
  if (!added) {
    KLOG("[订阅] 保存免费订阅失败: %v", added.error());
    return fail(refusal(500, "保存订阅失败"));
  }
  return FreeImportAnswer{added->id, added->existed, total};
}

}  // namespace korb
