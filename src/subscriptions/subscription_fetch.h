// Downloading a subscription URL: one direct attempt, then, when that fails
// and the LAN HTTP proxy is on, one more through it (it is an inbound of the
// running engine, so the retry leaves under that proxy's exit). The
// center's own free-subscription URLs go through the signed exchange
// instead of a plain GET.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "core/engine/kernel.h"
#include "subscriptions/free_subscription_key.h"
#include "subscriptions/free_subscription_secure_client.h"

namespace korb {

struct Config;
class Store;

// The largest subscription body accepted; a larger one is an error.
inline constexpr int64_t kSubscriptionMaxBody = int64_t{16} << 20;
inline constexpr auto kSubscriptionFetchTimeout = std::chrono::seconds(30);
inline constexpr const char* kSubscriptionUserAgent = "v2rayN/6.40";

struct SubscriptionFetchOptions {
  // Trusted certificate authorities (PEM, a real path) in place of the
  // system's; "" keeps the system's.
  std::string caFile;
  FreeSubscriptionKeySource freeKey;
  FreeExchangeOptions exchange;
  // Each attempt's whole time: connection, request and the complete body.
  std::chrono::milliseconds attemptTimeout = kSubscriptionFetchTimeout;

  // The CA file of the downloads settings and the free-subscription key
  // settings of config.json, placed under env's root.
  static SubscriptionFetchOptions fromConfig(const Config& cfg, const Env& env);
};

// The body of the URL, or "获取失败: %v" / "获取失败: HTTP %d". The store is
// read only for the LAN HTTP proxy (null: no retry). Neither an error nor
// the log ever shows the URL's query or user information. ctx bounds both
// attempts and cuts them short at shut-down.
Result<std::string> fetchSubscriptionURL(const Store* store, std::string_view url, const SubscriptionFetchOptions& opts,
                                         const CallContext& ctx);

}  // namespace korb
