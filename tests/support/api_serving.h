// Serves an APIServer of a test on a free pair of loopback ports. A pair is
// free when chosen, but another test process may bind it before the server
// does: a server that ends at once without serving is made again on
// another pair.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "api/api_server.h"
#include "support/child_process.h"
#include "support/wait_until.h"

namespace korb::testing {

struct APIServing {
  int port = 0;
  std::unique_ptr<APIServer> api;
  std::thread task;

  // Serves the App with options; with phone, also waits for the phone
  // listener (port + 1). firstPort, when given, is tried first.
  void start(App& app, const APIServerOptions& options, bool phone = false, int firstPort = 0) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = attempt == 0 && firstPort > 0 ? firstPort : freePortPair();
      api = std::make_unique<APIServer>(app, port, options);
      auto ended = std::make_shared<std::atomic<bool>>(false);
      task = std::thread([this, ended] {
        api->Start();
        *ended = true;
      });
      auto up = [&] { return api->serving() && (!phone || api->mobileServing()); };
      waitUntil([&] { return up() || *ended; }, std::chrono::seconds(10));
      if (up() || !*ended) return;
      task.join();
    }
  }
  void stop() {
    if (api) api->Stop();
    if (task.joinable()) task.join();
  }
  ~APIServing() { stop(); }
};

}  // namespace korb::testing
