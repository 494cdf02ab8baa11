// Loopback stand-ins for what the mihomo adapter talks to at run time: the
// engine's controller, the engine's mixed listener (an HTTP proxy that
// answers the probe pages itself) and a public web site reached directly.
// Each answers as a test sets it and records what it was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/strf.h"
#include "core/app/config.h"
#include "mihomo/clash_manager.h"
#include "support/local_http.h"
#include "support/test_support.h"

namespace korb::testing {

// One canned answer; a hold makes the handler wait until released.
struct CannedAnswer {
  int status = 200;
  std::string body;
  std::string location;  // for redirects
  bool hold = false;
};

class FakeEndpoint {
 public:
  FakeEndpoint() = default;
  ~FakeEndpoint() { release(); }

  // Registers pattern (a regular expression over the request target) for
  // method; the answer is the current one of that pattern.
  void answer(const std::string& method, const std::string& pattern, CannedAnswer a) {
    std::lock_guard lk(mu_);
    answers_[method + " " + pattern] = std::move(a);
    if (started_) return;
    auto handler = [this, method, pattern](const httplib::Request& req, httplib::Response& res) {
      CannedAnswer a;
      {
        std::lock_guard lk(mu_);
        a = answers_[method + " " + pattern];
        requests_.push_back(method + " " + req.target);
        auth_.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
        bodies_.push_back(req.body);
      }
      if (a.hold) released_.waitFor(std::chrono::seconds(20));
      res.status = a.status;
      if (!a.location.empty()) res.set_header("Location", a.location);
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    };
    if (method == "GET") http_.server().Get(pattern, handler);
    if (method == "PUT") http_.server().Put(pattern, handler);
    if (method == "DELETE") http_.server().Delete(pattern, handler);
  }
  // One request at a time. Debian's cpp-httplib is not built for
  // ThreadSanitizer, which then reports its worker threads' own sharing.
  void oneWorker() {
    http_.server().new_task_queue = [] { return new httplib::ThreadPool(1); };
  }
  void start() {
    std::lock_guard lk(mu_);
    started_ = true;
    http_.start();
  }
  // Ends every held answer (the server then stops promptly).
  void release() { released_.stop(); }

  int port() const { return http_.port(); }
  std::string url(const std::string& path) const { return http_.url(path); }
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> authorizations() const {
    std::lock_guard lk(mu_);
    return auth_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lk(mu_);
    return bodies_;
  }

 private:
  mutable std::mutex mu_;
  bool started_ = false;
  std::map<std::string, CannedAnswer> answers_;
  std::vector<std::string> requests_, auth_, bodies_;
  StopSignal released_;
  LocalHttpServer http_;
};

// The probe pages as the fake mixed listener serves them (the client sends
// the whole URL to a proxy, so the target is the absolute URL).
inline constexpr const char* kProbe204 = "http://probe.test/generate_204";
inline constexpr const char* kProbeDown = "http://probe.test/__down?bytes=16384";

}  // namespace korb::testing
