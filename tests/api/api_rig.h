// The API server of a sandboxed App on 127.0.0.1, asked the way the LuCI
// pages ask it, for the handler tests of this folder.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "api/api_server.h"
#include "core/app/app_test_support.h"
#include "network_sharing/network_sharing_service.h"
#include "support/api_serving.h"

namespace korb::testing {

struct APIRig : APIServing {
  AppSandbox box;

  // Builds the App and the server from box as the test has set it up.
  void start(std::shared_ptr<CommandRunner> commands = nullptr) { startWith(nullptr, std::move(commands)); }
  // The same with network sharing (also box.sharing, which the App closes).
  void startWith(std::shared_ptr<NetworkSharing> sharing, std::shared_ptr<CommandRunner> commands = nullptr) {
    box.commands = std::move(commands);
    box.make();
    APIServerOptions o;
    o.sharing = std::move(sharing);
    o.env = box.env();
    o.bindHost = "127.0.0.1";
    o.interfaces = [] { return std::vector<SystemInterface>{{"br-lan", true, {"192.168.5.1/24"}}}; };
    APIServing::start(*box.app, o);
  }
  // The server goes before the App it serves.
  ~APIRig() { stop(); }

  httplib::Result luci(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(20));
    httplib::Headers h{{"X-LuCI-Request", "1"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    if (method == "POST") return c.Post(path, h, body, "application/json");
    if (method == "PUT") return c.Put(path, h, body, "application/json");
    if (method == "DELETE") return c.Delete(path, h, body, "application/json");
    return c.Get(path, h);
  }
};

}  // namespace korb::testing
