// Routers whose engine stand-in refuses a whole file over one node, as an
// engine does over a field of a kind it cannot read: the scripted xray in
// Xray's words, the mihomo stand-in in mihomo's. And wrappers a test puts
// in front of an engine's executable to slow, hold or refuse its runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "base/strf.h"
#include "service_harness.h"
#include "xray_test_env.h"

namespace korb::testing {

// A vmess link over TLS to server:port.
inline std::string vmessTo(const std::string& server, int port = 443) {
  return "vmess://" + base64(R"({"add":")" + server + R"(","port":")" + std::to_string(port) +
                             R"(","id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"tcp","tls":"tls"})");
}

// A router on engine ("xray" or "clash") under policy 2, started by the
// test with launchOnLan. Its engine refuses any file that holds a node
// whose server is refused (none when empty); the scripted xray also
// refuses what every current Xray refuses. Each engine run waits
// runSeconds first, as on a slow router.
inline ServiceOptions refusingEngineRouter(const std::string& engine, const std::string& refused = "",
                                           int runSeconds = 0) {
  ServiceOptions o;
  o.start = false;
  o.openWrtTools = true;
  o.data = R"({"active_policy_id": 2})";
  if (engine == "xray") {
    o.config = {{"proxy_engine", "xray"}};
    o.xrayEngine = "tests/engines/xray-scripted.sh";
    o.env = {{"XRAY_SCRIPT_MODE", "refuse-outbound"}};
    if (!refused.empty()) o.env["XRAY_SCRIPT_REFUSE_ADDRESS"] = refused;
  } else {
    o.config = {{"proxy_engine", "clash"}, {"proxy_engine_pinned", true}};
    o.mihomoEngine = true;
    if (!refused.empty()) o.env = {{"MIHOMO_STANDIN_REFUSE_ADDRESS", refused}};
  }
  if (runSeconds > 0) {
    o.env[engine == "xray" ? "XRAY_SCRIPT_DELAY" : "MIHOMO_STANDIN_DELAY"] = std::to_string(runSeconds);
  }
  return o;
}

// Brings up br-lan in the namespace of svc (made, not yet launched) and
// launches the service; fails when it does not become ready.
inline ::testing::AssertionResult launchOnLan(ServiceHarness& svc) {
  for (const auto& step : std::vector<std::vector<std::string>>{{"link", "add", "br-lan", "type", "bridge"},
                                                                {"link", "set", "br-lan", "up"}}) {
    if (auto st = svc.ns().ip(step); !st) return ::testing::AssertionFailure() << st.error().message();
  }
  svc.launch();
  if (!svc.waitReady()) return ::testing::AssertionFailure() << svc.problem();
  return ::testing::AssertionSuccess();
}

// The node a router carries traffic on, and what the traffic fetches: a
// vmess server and an HTTP server, both in the service's namespace.
struct GoodNode {
  explicit GoodNode(const ServiceHarness& svc) : server(&svc.ns()), dest(std::chrono::milliseconds(0), &svc.ns()) {}

  // Launches svc (launchOnLan) and adds this node as "香港", as the owner
  // pastes its link; with reload, applies it too.
  ::testing::AssertionResult launchAndAdd(ServiceHarness& svc, bool reload = false) const {
    if (auto launched = launchOnLan(svc); !launched) return launched;
    auto added = svc.call("POST", "/api/nodes", nlohmann::json{{"name", "香港"}, {"link", server.link("香港")}}.dump());
    if (added.status != 200) {
      return ::testing::AssertionFailure() << "adding the node: " << added.status << " " << added.body;
    }
    if (!reload) return ::testing::AssertionSuccess();
    auto reloaded = svc.call("POST", "/api/reload");
    if (reloaded.status != 200) {
      return ::testing::AssertionFailure() << "the reload: " << reloaded.status << " " << reloaded.body << svc.log();
    }
    return ::testing::AssertionSuccess();
  }

  VmessServer server;
  ExitServer dest;
};

// Adds count nodes of the refused server (ports 1000 on), each the exit of
// a device group of its own: "坏节点<i>" as proxy-<i+2>, the nodes' IDs
// when one node was there before them, for the device 192.168.1.<50+i>.
inline ::testing::AssertionResult addRefusedNodes(const ServiceHarness& svc, const std::string& refused, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = strf("坏节点%d", static_cast<int64_t>(i));
    auto added =
        svc.call("POST", "/api/nodes", nlohmann::json{{"name", name}, {"link", vmessTo(refused, 1000 + i)}}.dump());
    if (added.status != 200) {
      return ::testing::AssertionFailure() << "adding " << name << ": " << added.status << " " << added.body;
    }
    auto group = svc.call(
        "POST", "/api/groups",
        nlohmann::json{{"name", "组" + name},
                       {"outbound_tag", strf("proxy-%d", static_cast<int64_t>(i + 2))},
                       {"enabled", true},
                       {"members", {{{"ip", strf("192.168.1.%d", static_cast<int64_t>(50 + i))}, {"mac", ""}}}}}
            .dump());
    if (group.status != 200) {
      return ::testing::AssertionFailure() << "the group of " << name << ": " << group.status << " " << group.body;
    }
  }
  return ::testing::AssertionSuccess();
}

// Puts a wrapper script in front of the engine's executable, under root
// at /usr/bin/<executable>: a run whose arguments, as " $* ", match none
// of the case patterns of passThrough first runs the shell lines of before
// (each ending in a newline); then the engine runs with the same
// arguments.
inline void wrapEngine(const TempRoot& root, const std::string& executable, const std::string& passThrough,
                       const std::string& before) {
  const std::string bin = root.at("/usr/bin/" + executable);
  if (std::rename(bin.c_str(), (bin + ".real").c_str()) != 0) {
    ADD_FAILURE() << "cannot move " << bin;
    return;
  }
  root.write("/usr/bin/" + executable,
             strf("#!/bin/bash\n"
                  "case \" $* \" in\n"
                  "%s) ;;\n"
                  "*)\n"
                  "%s"
                  "  ;;\n"
                  "esac\n"
                  "exec '%s.real' \"$@\"\n",
                  passThrough, before, bin),
             0755);
}

// Lines for wrapEngine: while /hold exists under root, the run waits for
// it to go (20 s at most), after saying so by creating /held.
inline std::string waitWhileHeld(const TempRoot& root) {
  const std::string hold = root.at("/hold");
  return strf(
      "  if [ -e '%s' ]; then\n"
      "    : >'%s'\n"
      "    for _ in $(seq 200); do [ -e '%s' ] || break; sleep 0.1; done\n"
      "  fi\n",
      hold, root.at("/held"), hold);
}

}  // namespace korb::testing
