// The real service binary with a device group bound to a subscription
// source, for each engine: binding the group through the API and reloading
// puts the source's usable nodes into the engine's file under their runtime
// tags, and the group's traffic leaves through the source's node (the
// owner's own node goes nowhere, so traffic that arrives proves it).
#include <gtest/gtest.h>

#include <memory>

#include "service_harness.h"
#include "subscriptions/subscription_expand.h"
#include "support/netns_runner.h"
#include "support/test_support.h"
#include "xray/xray_exits.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

using testing::has;

// A vmess node whose server is not there.
std::string deadLink() {
  nlohmann::json v = {{"v", "2"},
                      {"ps", "broken"},
                      {"add", "127.0.0.1"},
                      {"port", "9"},
                      {"aid", "0"},
                      {"net", "tcp"},
                      {"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}};
  return "vmess://" + testing::base64(v.dump());
}

// A source of two nodes: one whose server is there and answered a ping,
// one whose engine test failed (it must never carry traffic).
nlohmann::json sourceOf(const std::string& liveLink, const std::string& failedLink) {
  nlohmann::json live = {{"name", "东京"},  {"protocol", "vmess"}, {"link", liveLink},
                         {"ping_ok", true}, {"ping_latency", 4},   {"test_result", "untested"}};
  nlohmann::json failed = {{"name", "坏的"}, {"protocol", "vmess"}, {"link", failedLink}, {"test_result", "fail"}};
  return {{"id", 1}, {"name", "机场"}, {"url", "https://sub.example.com/s"}, {"nodes", {live, failed}}};
}

TEST(SubscriptionService, AGroupBoundToASourceLeavesThroughItsNodeInBothEngines) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  for (const std::string engine : {"xray", "clash"}) {
    SCOPED_TRACE(engine);
    std::unique_ptr<testing::VmessServer> server;
    std::unique_ptr<testing::ExitServer> dest;
    std::string liveLink;
    const std::string failedLink = deadLink();
    testing::ServiceOptions o = testing::runningRouter();
    o.config["proxy_engine"] = engine;
    o.mihomoEngine = engine == "clash";
    o.beforeStart = [&](const testing::NetNamespace& ns, const testing::TempRoot& root, auto&) {
      server = std::make_unique<testing::VmessServer>(&ns);
      dest = std::make_unique<testing::ExitServer>(0ms, &ns);
      liveLink = server->link("tokyo");
      auto data = nlohmann::json::parse(root.read("/etc/tandu-proxy/data.json"));
      data["sub_sources"] = {sourceOf(liveLink, failedLink)};
      data["next_sub_source_id"] = 2;
      root.write("/etc/tandu-proxy/data.json", data.dump(2), 0600);
    };
    ServiceHarness svc(o);
    START_OR_SKIP(svc);
    auto fetch = [&] {
      return testing::runIn(svc.ns().name(),
                            {"curl", "-s", "-m", "10", "-x", "http://127.0.0.1:10810", dest->url("/bytes?n=20000")});
    };
    EXPECT_EQ(fetch(), "") << "the owner's own node goes nowhere";

    auto bound = svc.call("PUT", "/api/groups", R"({"id":1,"sub_source_id":1})");
    ASSERT_EQ(bound.status, 200) << bound.body;
    auto reloaded = svc.call("POST", "/api/reload");
    ASSERT_EQ(reloaded.status, 200) << reloaded.body << svc.log();

    const std::string live = subscriptionRuntimeNodeTag(1, liveLink);
    const std::string failed = subscriptionRuntimeNodeTag(1, failedLink);
    if (engine == "xray") {
      const std::string file = svc.root().read("/etc/tandu-proxy/xray.json");
      EXPECT_TRUE(has(file, "\"" + xrayEngineTag(live) + "\"")) << file;
      EXPECT_FALSE(has(file, xrayEngineTag(failed))) << file;
    } else {
      const std::string file = svc.root().read("/etc/tandu-proxy/mihomo.yaml");
      EXPECT_TRUE(has(file, live)) << file;
      EXPECT_FALSE(has(file, failed)) << file;
    }
    EXPECT_EQ(fetch().size(), 20000u) << svc.log();
  }
}

}  // namespace
}  // namespace korb
