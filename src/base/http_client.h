// HTTP client over libcurl: a whole-request time-out, an optional HTTP or
// SOCKS5 proxy (names resolved by the proxy), a mode that does not follow
// redirects, TLS verification on unless a caller turns it off.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korb {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case
  std::string body;
  std::string header(std::string_view name) const;  // first value, "" when absent
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};  // whole request; 0: none
  std::string proxy;                     // "http://h:p", "socks5://h:p" (remote DNS), "" direct
  bool followRedirects = true;
  bool verifyTLS = true;
  size_t maxBody = 16 << 20;  // longer bodies fail the request
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {}) : opts_(std::move(opts)) {}
  Result<HttpResponse> send(const HttpRequest& req) const;
  Result<HttpResponse> get(const std::string& url) const { return send(HttpRequest{"GET", url, {}, {}}); }
  const HttpClientOptions& options() const { return opts_; }

 private:
  HttpClientOptions opts_;
};

}  // namespace korb
