// The health endpoint of a node worker: a loopback HTTP server that answers
// one path with a token. The probe's request reaches it only after a round
// trip through the server and back down the reverse tunnel, so the token in
// the answer proves the whole path. Anything that can reach the tunnel can
// reach this server too, so it reads little, waits little and keeps few
// connections.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace korb {

class SharingHealthServer {
 public:
  // Listens on 127.0.0.1 at a free port; GET path answers 200 with token
  // (Cache-Control no-store), every other request Go's plain 404.
  static Result<std::unique_ptr<SharingHealthServer>> start(std::string path, std::string token);
  ~SharingHealthServer();
  SharingHealthServer(const SharingHealthServer&) = delete;
  SharingHealthServer& operator=(const SharingHealthServer&) = delete;

  int port() const { return port_; }
  // Stops serving and closes every connection; idempotent.
  void close();

 private:
  SharingHealthServer() = default;
  void serve();

  std::string path_;
  std::string token_;
  int listener_ = -1;
  int port_ = 0;
  StopSignal stop_;
  std::thread thread_;
};

}  // namespace korb
