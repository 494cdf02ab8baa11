// Client of the maker's center service at the configured base address. One
// object is shared by every caller for the life of the process; it holds no
// lock because nothing in it changes after start-up.
#pragma once

#include <string>
#include <string_view>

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

// The center client of start-up: the configured base address, no device
// token, a whole-request time-out of 15 seconds.
CenterClient NewCenterClient(const std::string& centerURL);

}  // namespace korb
