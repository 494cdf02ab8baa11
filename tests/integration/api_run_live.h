// The API server in this process in front of an App whose engine is the real
// Xray adapter on the v2ray-backed stand-in, for what the service in a
// namespace cannot be made to show: an upgrade that has a release to
// install, and traffic samples taken by the traffic loop's own tick.
#pragma once

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/api_server.h"
#include "core/app/app_test_support.h"
#include "support/api_serving.h"
#include "support/wait_until.h"
#include "xray/xray_manager.h"
#include "xray_test_env.h"

namespace korb::testing {

struct LiveAPI : APIServing {
  EnginePortLock portLock;  // the engine binds the fixed ports 10810 and 10085
  AppSandbox sb;

  // Prepares the router; the App is made by start().
  LiveAPI() { prepareXrayRouter(sb.root, sb.cfg, sb.root.at("/spawns")); }
  ~LiveAPI() {
    stop();
    api.reset();
    if (sb.app) sb.app->StopProxy();
    ::unsetenv("XRAY_STANDIN_SPAWNS");
  }

  // Makes the App with the Xray adapter built from xray, and serves.
  App& start(XrayEngineDeps xray) {
    App& app = sb.make();
    app.setKernel(std::make_shared<XrayManager>(&sb.cfg, std::move(xray)));
    app.loadLocalPolicy();
    app.bindDefaultNodeToGroups();
    APIServerOptions o;
    o.env = sb.env();
    o.bindHost = "127.0.0.1";
    APIServing::start(app, o);
    return app;
  }

  // A request of the LuCI pages.
  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "") const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(120));
    httplib::Headers h{{"X-LuCI-Request", "1"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    if (method == "POST") return c.Post(path, h, body, "application/json");
    return c.Get(path, h);
  }
  static nlohmann::json json(const httplib::Result& r) {
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

  std::vector<pid_t> xrayPIDs() const {
    std::vector<pid_t> pids;
    std::istringstream in(sb.root.read("/spawns"));
    for (std::string line; std::getline(in, line);) pids.push_back(std::atoi(line.c_str()));
    return pids;
  }
};

}  // namespace korb::testing
