// A small HTTP proxy on 127.0.0.1 for tests: CONNECT tunnels and
// absolute-form GETs, each request line recorded, so a test can see on the
// proxy's side what went through it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korb::testing {

class LoopbackProxy {
 public:
  LoopbackProxy();
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  int port() const { return port_; }
  // The request lines received, in order ("CONNECT 127.0.0.1:443 HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  void acceptLoop();
  void serve(int client);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace korb::testing
