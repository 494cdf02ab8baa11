// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, serving from
// its own thread for the life of the object. Register handlers on server()
// before start().
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/test_ca.h"
#include "support/wait_until.h"

namespace korb::testing {

class LocalHttpServer {
 public:
  LocalHttpServer() : LocalHttpServer(std::make_unique<httplib::Server>(), "http") {}
  ~LocalHttpServer() { stop(); }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return *srv_; }

  void start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    waitUntil([this] { return srv_->is_running(); }, std::chrono::seconds(10));
  }
  void stop() {
    if (!thread_.joinable()) return;
    srv_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 protected:
  LocalHttpServer(std::unique_ptr<httplib::Server> srv, std::string scheme)
      : srv_(std::move(srv)), scheme_(std::move(scheme)) {
    // The library gives a client 5 s to speak, during the handshake and
    // before each request, and then closes the connection. On a busy test
    // machine a client can be held up that long, and a mirror on the
    // internet waits far longer. The wait for a request is kept to 15 s:
    // a stop waits for it to run out on every idle connection.
    srv_->set_read_timeout(60, 0);
    srv_->set_write_timeout(60, 0);
    srv_->set_keep_alive_timeout(15);
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
};

// The same over TLS, with a certificate for 127.0.0.1 issued by the test
// certificate authority (testCA().caFile() is what a client must trust).
class LocalHttpsServer : public LocalHttpServer {
 public:
  LocalHttpsServer()
      : LocalHttpServer(std::make_unique<httplib::SSLServer>(testCA().certFile().c_str(), testCA().keyFile().c_str()),
                        "https") {}
};

}  // namespace korb::testing
