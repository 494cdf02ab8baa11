// A loopback HTTPS mirror for download tests, with a certificate from the
// test authority: files with their declared length, files that come slowly
// or without a length, answers that claim more than they send, digests
// published beside a file, redirects, and 404 for everything else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "support/local_http.h"

namespace korb::testing {

class MirrorServer {
 public:
  MirrorServer();  // listening when built
  ~MirrorServer();

  // path answers body with its length.
  void put(const std::string& path, std::string body);
  // put, plus path + ".sha256sum" holding the body's digest the way
  // sha256sum prints it.
  void putWithDigest(const std::string& path, std::string body);
  // path answers body without a declared length, chunk bytes every interval
  // (as fast as it can with a zero interval).
  void putStreamed(const std::string& path, std::string body, size_t chunk = 32 * 1024,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(0));
  // path answers 302 with location (a release page's "latest").
  void putRedirect(const std::string& path, std::string location);
  // path declares length and then sends zeros up to it.
  void putDeclared(const std::string& path, int64_t length);
  void remove(const std::string& path);

  std::string url(const std::string& path) const { return http_.url(path); }
  int hits(const std::string& path) const;

 private:
  struct File {
    std::string body;
    bool streamed = false;
    size_t chunk = 0;
    std::chrono::milliseconds interval{0};
    int64_t declared = -1;  // >= 0: a length without the body
    std::string location;   // non-empty: a redirect there
  };

  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, int> hits_;
  std::atomic<bool> stopping_{false};
  LocalHttpsServer http_;
};

}  // namespace korb::testing
