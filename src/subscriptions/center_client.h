// Client of the maker's center service at the configured base address. One
// object is shared by every caller for the life of the process; it holds no
// lock because nothing in it changes after start-up.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"

namespace korb {

// A relayed answer: the body whatever the status, and the status for the
// callers that must not pass an error page on as success.
struct CenterReply {
  long status = 0;
  std::string body;
};

class CenterClient {
 public:
  CenterClient(std::string baseURL, std::string deviceToken, HttpClientOptions http)
      : baseURL_(std::move(baseURL)), deviceToken_(std::move(deviceToken)), http_(std::move(http)) {}

  const std::string& baseURL() const { return baseURL_; }
  const std::string& deviceToken() const { return deviceToken_; }
  const HttpClient& http() const { return http_; }
  // Every request goes to the base address followed by the request path.
  std::string urlFor(std::string_view path) const { return baseURL_ + std::string(path); }

  // One call whose answer is the center's envelope {"code", "message",
  // "data"}: the request value as compact JSON (none: no body), the content
  // type always, the device token only when there is one, then the extra
  // headers, each replacing an earlier one of the same name. The HTTP status
  // is not looked at: an envelope with code 0 succeeds whatever the status,
  // and its "data", when present, is given to *data (may be null). Errors:
  // "序列化请求失败: %w", "创建请求失败: %w", "请求失败: %w" (without the base
  // address), "读取响应失败: %w", "解析响应失败: %w", "API错误: %s (code=%d)",
  // "解析数据失败: %w". cancel (may be null) ends the exchange at shut-down.
  Status doRequest(std::string_view method, std::string_view path, const HttpHeaders& headers,
                   const nlohmann::json* request, nlohmann::json* data, const StopSignal* cancel = nullptr) const;

  // The same client without a device token.
  CenterClient withoutToken() const { return CenterClient(baseURL_, "", http_.options()); }

  // GET of path (beginning with "/") for a relay: the answer whatever its
  // status, the device-token header always sent (empty while the device has
  // none). A failed exchange gives "请求失败: %w" without the base address.
  Result<CenterReply> ProxyGet(std::string_view path) const;

  // The error's text with every occurrence of the base address removed, so
  // a failure names only the request's path; the cause is not kept.
  Error sanitizeError(const Error& err) const;

 private:
  std::string baseURL_;
  std::string deviceToken_;
  HttpClient http_;
};

// The largest answer body the client reads.
inline constexpr size_t kCenterMaxBody = size_t{4} << 20;

// The center client of start-up: the configured base address, no device
// token, a whole-request time-out of 15 seconds, certificates checked
// against caFile (a real path) when given, else the system's store.
CenterClient NewCenterClient(const std::string& centerURL, const std::string& caFile = "");

}  // namespace korb
