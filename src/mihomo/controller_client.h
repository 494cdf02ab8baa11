// The client side of mihomo's REST controller as the service uses it: the
// address and the Bearer token come from the "clash" section at every call,
// and every request opens its own connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http_client.h"
#include "core/app/config.h"
#include "core/engine/kernel.h"

namespace korb::mihomo {

inline constexpr std::chrono::seconds kControllerConnectTimeout{4};
inline constexpr std::chrono::seconds kControllerJSONTimeout{5};

// A request to the controller at normalizeLocalListenAddress of the
// configured address ("controller not configured" when that is empty),
// bounded and cancelled by ctx, with at most maxBody bytes of answer.
Result<HttpResponse> controllerRequest(const ClashProxyConfig& clash, const CallContext& ctx, const std::string& method,
                                       const std::string& pathAndQuery, std::optional<std::string> body = std::nullopt,
                                       size_t maxBody = 1 << 20);

// A GET of path at the configured address exactly as written, within 5 s,
// redirects followed; the body of a status up to 299, else "controller HTTP
// %d"; "controller 未配置" without an address. What the traffic statistics
// and the connection capture read the connection list with.
Result<std::string> getControllerJSON(const ClashProxyConfig& clash, const std::string& path,
                                      std::chrono::milliseconds timeout = kControllerJSONTimeout);

// The headers every controller request carries: the token when one is set.
HttpHeaders controllerHeaders(const std::string& secret);

}  // namespace korb::mihomo
