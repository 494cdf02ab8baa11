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
#include "subscriptions/subscription_service.h"

namespace korb {

struct Config;
class Store;

// The largest subscription body accepted; a larger one is an error.
inline constexpr int64_t kSubscriptionMaxBody = int64_t{16} << 20;
inline constexpr const char* kSubscriptionUserAgent = "v2rayN/6.40";

// The body of the URL, or "获取失败: %v" / "获取失败: HTTP %d". The store is
// read only for the LAN HTTP proxy (null: no retry). Neither an error nor
// the log ever shows the URL's query or user information. ctx bounds both
// attempts and cuts them short at shut-down.
Result<std::string> fetchSubscriptionURL(const Store* store, std::string_view url, const SubscriptionFetchOptions& opts,
                                         const CallContext& ctx);

}  // namespace korb
