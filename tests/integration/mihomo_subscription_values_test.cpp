// A subscription's nodes carry values of another engine's world (an Xray
// fingerprint, a congestion controller mihomo does not have). Bound to a
// device group, they go through the real expansion and the mihomo adapter
// to the stand-in, which refuses a file the published schema refuses, as
// mihomo refuses it: the engine must start, carrying the nodes without the
// values it does not take.
#include <gtest/gtest.h>

#include "mihomo_test_env.h"
#include "subscriptions/subscription_service.h"
#include "support/captured_log.h"
#include "support/mihomo_check.h"
#include "support/scenario_records.h"

namespace korb {
namespace {

TEST(MihomoSubscriptionValues, AValueOutsideMihomosListsCostsOnlyItsNode) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::MihomoRouter router;
  router.deps.configFile = router.root.at("/etc/tandu-proxy/config.json");
  ClashManager clash(&router.cfg, router.deps);
  testing::VmessServer server;
  testing::CapturedLog log;

  SubSource source;
  source.id = 1;
  source.name = "机场";
  source.url = "https://sub.example.com/s";
  source.nodes = {
      testing::usableSubNode("东京", "vmess", server.link("tokyo")),
      testing::usableSubNode(
          "指纹", "vless",
          "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:9?security=tls&sni=v.example&fp=randomizednoalpn"),
      testing::usableSubNode(
          "拥塞", "tuic", "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@127.0.0.1:9?congestion_control=0o17&alpn=h3"),
  };
  DeviceGroup group;
  group.id = 1;
  group.name = "所有设备";
  group.enabled = true;
  group.allDevices = true;
  group.subSourceId = source.id;
  auto expanded = newSubscriptions(nullptr)->expandOutbounds({}, {group}, {}, {source}, {});
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  ASSERT_EQ(expanded->nodes.size(), 3u);

  auto started = clash.StartWithRetry(expanded->nodes, nullptr, expanded->groups, {}, expanded->nodeGroups,
                                      testing::startContext());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_TRUE(clash.IsRunning());

  const std::string yaml = router.yaml();
  for (const auto& n : expanded->nodes) EXPECT_NE(yaml.find("name: " + n.outboundTag), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("randomizednoalpn"), std::string::npos);
  EXPECT_EQ(yaml.find("0o17"), std::string::npos);
  EXPECT_EQ(log.matching("的 client-fingerprint 不受 mihomo 支持，已忽略: \"randomizednoalpn\"").size(), 1u);
  EXPECT_EQ(log.matching("的 congestion-controller 不受 mihomo 支持，已忽略: \"0o17\"").size(), 1u);

  auto problems = testing::mihomoDocumentProblems({yaml});
  ASSERT_TRUE(problems.has_value()) << problems.error().message();
  EXPECT_TRUE((*problems)[0].empty()) << (*problems)[0].front();
  clash.Stop();
}

}  // namespace
}  // namespace korb
