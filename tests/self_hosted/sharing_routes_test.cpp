// The routes of links bound to a sharing exit: against a golden
// configuration, rebuilt to the same bytes however often they run, a
// document with nothing to route left byte for byte alone, the switch of a
// link, and the refusals.
#include <gtest/gtest.h>

#include "base/json_fields.h"
#include "base/json_text.h"
#include "fixture_servers.h"
#include "self_hosted/self_hosted_network_share.h"
#include "self_hosted/self_hosted_sharing_routes.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/golden_file.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::fixtureLink;

constexpr const char* kDevA = "dev-a";
constexpr const char* kDevB = "dev-b";

// A deployed server with two VLESS accounts, a Trojan and a VMess account,
// a share of router A and a rule of the owner's own.
struct Scenario {
  SelfHostedServer server = testing::fixtureServer();
  json config;

  Scenario() {
    server.links = {fixtureLink(1, "vless", 0, "v-1"), fixtureLink(2, "vless", 0, "v-2"),
                    fixtureLink(3, "trojan", 2443, "t-1"), fixtureLink(4, "vmess", 10086, "m-1")};
    config = *jsonf::parse(*buildSelfHostedXrayConfig(server));
    config = prepareSelfHostedNetworkShare(config, server, kDevA, "A", "share-a")->config;
    config["routing"]["rules"].push_back(
        {{"type", "field"}, {"ip", json::array({"geoip:private"})}, {"outboundTag", "block"}});
    server.links[0].egressDeviceId = kDevA;
    server.links[1].egressDeviceId = kDevB;
    server.links[2].egressDeviceId = kDevA;
  }
};

std::string text(const json& j) { return jsonf::dump(j, 2); }

std::vector<std::string> ruleTags(const json& config) {
  std::vector<std::string> out;
  for (const json& r : config["routing"]["rules"]) out.push_back(r.value("ruleTag", "-"));
  return out;
}

TEST(SharingRoutes, RoutesEveryEgressLinkFirstAndRebuildsToTheSameBytes) {
  Scenario sc;
  ASSERT_TRUE(synchronizeSelfHostedSharingRoutes(sc.config, sc.server));
  testing::expectGoldenFile(testing::fixturePath("network_sharing/routes_egress_links.json"), text(sc.config) + "\n");
  const std::string once = text(sc.config);
  ASSERT_TRUE(synchronizeSelfHostedSharingRoutes(sc.config, sc.server));
  EXPECT_EQ(text(sc.config), once) << "old routes are replaced, never doubled";

  // Switched off: to the block; on again: back to its router.
  sc.server.links[2].disabled = true;
  ASSERT_TRUE(synchronizeSelfHostedSharingRoutes(sc.config, sc.server));
  EXPECT_EQ(sc.config["routing"]["rules"][2]["outboundTag"], "korb-sharing-block");
  sc.server.links[2].disabled = false;
  ASSERT_TRUE(synchronizeSelfHostedSharingRoutes(sc.config, sc.server));
  EXPECT_EQ(text(sc.config), once);

  // A link that lends no exit any more loses its route; the other rules keep
  // their order.
  sc.server.links[1].egressDeviceId.clear();
  ASSERT_TRUE(synchronizeSelfHostedSharingRoutes(sc.config, sc.server));
  const std::string probe = std::string("korb-share-probe-") + kDevA;
  EXPECT_EQ(ruleTags(sc.config), (std::vector<std::string>{"korb-sharing-link-v-1", "korb-sharing-link-t-1",
                                                           probe + "-client", probe + "-deny", probe, "-"}));
  for (auto& l : sc.server.links) l.egressDeviceId.clear();
  ASSERT_TRUE(synchronizeSelfHostedSharingRoutes(sc.config, sc.server));
  EXPECT_EQ(ruleTags(sc.config), (std::vector<std::string>{probe + "-client", probe + "-deny", probe, "-"}));
}

TEST(SharingRoutes, NothingToRouteLeavesTheDocumentAlone) {
  SelfHostedServer s = testing::fixtureServer();
  s.links = {fixtureLink(1, "vless", 0, "v-1"), fixtureLink(2, "trojan", 2443, "t-1")};
  const std::string built = *buildSelfHostedXrayConfig(s);
  json config = *jsonf::parse(built);
  ASSERT_TRUE(synchronizeSelfHostedSharingRoutes(config, s));
  EXPECT_EQ(text(config), built) << "no routing, no block outbound added";

  // A link the owner switched off keeps the route that holds it out of
  // service, also when another link's route is written.
  s.links[1].disabled = true;
  config = *jsonf::parse(*buildSelfHostedXrayConfig(s));
  const std::string disabled = text(config);
  ASSERT_TRUE(synchronizeSelfHostedSharingRoutes(config, s));
  EXPECT_EQ(text(config), disabled);
  s.links[0].egressDeviceId = kDevA;
  ASSERT_TRUE(synchronizeSelfHostedSharingRoutes(config, s));
  EXPECT_EQ(ruleTags(config), (std::vector<std::string>{"korb-sharing-link-v-1", "korb-sharing-link-t-1"}));
  EXPECT_EQ(config["routing"]["rules"][1]["outboundTag"], "block");
  EXPECT_EQ(config["routing"]["rules"][1]["inboundTag"], json::array({"tandu-trojan-2"}));
  EXPECT_EQ(config["routing"]["rules"][0]["outboundTag"], std::string("korb-share-out-") + kDevA);
}

TEST(SharingRoutes, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Scenario&)> change;
    const char* error;
  } cases[] = {
      {"a device ID no server takes", [](Scenario& sc) { sc.server.links[0].egressDeviceId = "dev a"; },
       "无效的共享设备标识"},
      {"its inbound is gone", [](Scenario& sc) { sc.server.links[2].port = 2444; }, "共享链接监听不存在或不唯一"},
      {"another inbound tag", [](Scenario& sc) { sc.server.links[2].inboundTag = "elsewhere"; },
       "共享链接监听不存在或不唯一"},
      {"two inbounds fit",
       [](Scenario& sc) {
         json twin = sc.config["inbounds"][1];
         twin["tag"] = "twin";
         sc.config["inbounds"].push_back(twin);
       },
       "共享链接监听不存在或不唯一"},
      {"the VLESS account is gone", [](Scenario& sc) { sc.server.links[0].uuid = "v-9"; }, "共享链接账号不存在"},
      {"the inbound serves two accounts",
       [](Scenario& sc) {
         sc.config["inbounds"][1]["settings"]["clients"].push_back({{"password", "x"}});
       },
       "此协议的共享链接必须使用独立端口"},
      {"the inbound has no tag", [](Scenario& sc) { sc.config["inbounds"][1].erase("tag"); }, "共享监听缺少标识"},
      {"a disabled link is checked too",
       [](Scenario& sc) {
         sc.server.links[2].disabled = true;
         sc.server.links[2].port = 2444;
       },
       "共享链接监听不存在或不唯一"},
  };
  for (auto& c : cases) {
    Scenario sc;
    c.change(sc);
    auto st = synchronizeSelfHostedSharingRoutes(sc.config, sc.server);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
  }
  // A link stored without a port is looked up on the Xray port.
  Scenario sc;
  sc.config["inbounds"][0]["port"] = 443.0;
  EXPECT_TRUE(synchronizeSelfHostedSharingRoutes(sc.config, sc.server));
}

}  // namespace
}  // namespace korb
