// Routers whose engine stand-in refuses a whole file over one node, as an
// engine does over a field of a kind it cannot read: the scripted xray in
// Xray's words, the mihomo stand-in in mihomo's.
#pragma once

#include <gtest/gtest.h>

#include <string>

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
// refuses what every current Xray refuses.
inline ServiceOptions refusingEngineRouter(const std::string& engine, const std::string& refused = "") {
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

}  // namespace korb::testing
