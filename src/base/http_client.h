// HTTP client over libcurl: a whole-request time-out, an optional HTTP or
// SOCKS5 proxy (names resolved by the proxy), a mode that does not follow
// redirects, TLS verification on unless a caller turns it off, and bodies
// either kept in memory (capped) or handed on chunk by chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace korb {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Ends the request when it fires (shut-down); null: only the time-out.
  const StopSignal* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case
  std::string body;
  std::string header(std::string_view name) const;  // first value, "" when absent
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};         // whole request; 0: none
  std::chrono::milliseconds connectTimeout{0};  // TCP and TLS set-up; 0: the library's
  std::string proxy;                            // "http://h:p", "socks5://h:p" (remote DNS), "" direct
  bool followRedirects = true;
  bool verifyTLS = true;
  // Trusted certificate authorities (PEM) in place of the system's store;
  // "" keeps the system's.
  std::string caFile;
  // Refuses http:// addresses, also as redirect targets.
  bool httpsOnly = false;
  size_t maxBody = 16 << 20;  // longer bodies fail the request (not for stream())
};

// Where stream() hands the final answer's body.
struct HttpBodySink {
  // The final answer's status and declared length (-1 when none), before
  // its first body byte. False: the body is not wanted; the transfer ends
  // there and stream() gives the answer without it, as no error.
  std::function<bool(long status, int64_t length)> onStart;
  // One chunk of the body; an error ends the transfer and stream() gives
  // it back unchanged.
  std::function<Status(std::string_view chunk)> onChunk;
  // Asks for gzip or deflate and hands on the body decoded, so a count
  // kept in onChunk counts what the body expands to. The declared length
  // of an encoded answer counts the bytes as sent: onStart hears -1.
  bool decoded = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {}) : opts_(std::move(opts)) {}
  Result<HttpResponse> send(const HttpRequest& req) const;
  Result<HttpResponse> get(const std::string& url) const { return send(HttpRequest{"GET", url, {}, {}}); }
  // The request with its body streamed into sink instead of memory; the
  // answer comes back with an empty body.
  Result<HttpResponse> stream(const HttpRequest& req, const HttpBodySink& sink) const;
  const HttpClientOptions& options() const { return opts_; }

 private:
  HttpClientOptions opts_;
};

}  // namespace korb
