// Client of the maker's center service. Start-up creates it; the requests
// come with the subscriptions and center-service subsystem.
#pragma once

#include <string>

#include "base/http_client.h"

namespace korb {

class CenterClient {
 public:
  CenterClient(std::string baseURL, std::string deviceToken, HttpClientOptions http)
      : baseURL_(std::move(baseURL)), deviceToken_(std::move(deviceToken)), http_(std::move(http)) {}

  const std::string& baseURL() const { return baseURL_; }
  const std::string& deviceToken() const { return deviceToken_; }
  const HttpClient& http() const { return http_; }
  // Every request goes to the base address followed by the request path.
  std::string urlFor(std::string_view path) const { return baseURL_ + std::string(path); }

 private:
  std::string baseURL_;
  std::string deviceToken_;
  HttpClient http_;
};

// The center client of start-up: the configured base address, no device
// token, a whole-request time-out of 15 seconds.
CenterClient NewCenterClient(const std::string& centerURL);

}  // namespace korb
