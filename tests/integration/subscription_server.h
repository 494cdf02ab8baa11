// A provider's subscription server for the tests: "/sub" serves the text
// the test sets (and changes between refreshes), compressed when it says,
// and so does any path under "/f/" (whatever its escapes), "/status" answers with the
// status the test sets, "/slow" holds its answer until the server stops.
// Started inside a namespace when one is given. Counts what it was asked.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "support/local_http.h"
#include "support/netns.h"
#include "support/wait_until.h"

namespace korb::testing {

class SubscriptionServer {
 public:
  explicit SubscriptionServer(const NetNamespace* ns = nullptr) {
    http_.server().Get("/sub", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      std::lock_guard lk(mu_);
      lastQuery_ = req.get_param_value("token");
      res.set_content(content_, "text/plain");
      if (!encoding_.empty()) res.set_header("Content-Encoding", encoding_);
    });
    http_.server().Get(R"(/f/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      std::lock_guard lk(mu_);
      res.set_content(content_, "text/plain");
    });
    http_.server().Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = status_.load();
      res.set_content("no", "text/plain");
    });
    http_.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      waitUntil([this] { return closing_.load(); }, std::chrono::seconds(30));
      res.set_content("vless://id@127.0.0.1:1#late", "text/plain");
    });
    if (ns) {
      ns->onThread([this] { http_.start(); });
    } else {
      http_.start();
    }
  }
  ~SubscriptionServer() {
    closing_ = true;
    http_.stop();
  }

  std::string url(const std::string& path) const { return http_.url(path); }
  void content(std::string text) {
    std::lock_guard lk(mu_);
    content_ = std::move(text);
  }
  // The "Content-Encoding" the text is served with ("": none).
  void content(std::string text, std::string encoding) {
    std::lock_guard lk(mu_);
    content_ = std::move(text);
    encoding_ = std::move(encoding);
  }
  void status(int s) { status_ = s; }
  int hits() const { return hits_.load(); }
  std::string lastToken() {
    std::lock_guard lk(mu_);
    return lastQuery_;
  }

 private:
  LocalHttpServer http_;
  std::mutex mu_;
  std::string content_;
  std::string encoding_;
  std::string lastQuery_;
  std::atomic<int> status_{500};
  std::atomic<int> hits_{0};
  std::atomic<bool> closing_{false};
};

}  // namespace korb::testing
