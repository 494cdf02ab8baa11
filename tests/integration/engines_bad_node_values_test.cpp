// A subscription brings nodes whose values the engines refuse (a user ID
// that is no UUID, a REALITY key that is no key, a bandwidth that is no
// rate, a vmess text field that is a number or a list, a fourth reserved
// byte) or write another way (a bracketed IPv6 server, a WireGuard address
// list), beside a good node
// of the router's own. Applied through the real expansion and each adapter
// to its stand-in, which refuses a file as the engine would (the mihomo one
// against the published schema): the engine must start and the good node
// carry traffic, whatever the subscription held.
#include <gtest/gtest.h>

#include <type_traits>

#include "base/base64.h"
#include "engine_adapter_fixture.h"
#include "subscriptions/subscription_service.h"
#include "support/captured_log.h"
#include "support/mihomo_check.h"
#include "support/scenario_records.h"

namespace korb {
namespace {

using testing::MihomoEngine;
using testing::XrayEngine;

template <class Engine>
class BadNodeValues : public testing::EngineAdapterTest<Engine> {};

using BothEngines = ::testing::Types<XrayEngine, MihomoEngine>;
class BothEngineNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, XrayEngine> ? "Xray" : "Mihomo";
  }
};
TYPED_TEST_SUITE(BadNodeValues, BothEngines, BothEngineNames);

TYPED_TEST(BadNodeValues, LeaveTheEngineRunningAndTheGoodNodeCarrying) {
  constexpr bool kMihomo = std::is_same_v<TypeParam, MihomoEngine>;
  testing::VmessServer server;
  testing::ExitServer dest;
  testing::CapturedLog log;
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";

  SubSource source;
  source.id = 1;
  source.name = "机场";
  source.url = "https://sub.example.com/s";
  source.nodes = {
      testing::usableSubNode("坏 ID", "vless",
                             "vless://zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz@127.0.0.1:9?security=tls&type=tcp"),
      testing::usableSubNode(
          "IPv6", "vmess",
          "vmess://" + testing::base64(R"({"add":"[2001:db8::2]","port":"9","id":")" + id + R"(","net":"tcp"})")),
      testing::usableSubNode("SS", "ss", "ss://" + testing::base64("aes-128-gcm:secret") + "@127.0.0.1:9"),
      testing::usableSubNode("REALITY", "vless",
                             "vless://" + id + "@127.0.0.1:9?security=reality&sni=r.example&pbk=abc&sid=zz"),
      // Text fields of a vmess payload given as a number and as a list.
      testing::usableSubNode("类型", "vmess",
                             "vmess://" + testing::base64(R"({"add":"127.0.0.1","port":"9","id":")" + id +
                                                          R"(","net":"ws","tls":"tls","sni":443,"path":8080,)"
                                                          R"("host":["a.example"]})")),
  };
  // v2ray has no hysteria2 or wireguard: only the mihomo stand-in leaves
  // them out of its run (and the schema still checks them).
  if (kMihomo) {
    source.nodes.push_back(testing::usableSubNode("带宽", "hysteria2", "hy2://auth@127.0.0.1:9?up=evil&down=100"));
    const std::string key = base64Encode(std::string(32, 'k'));
    source.nodes.push_back(
        testing::usableSubNode("WARP", "wireguard",
                               "wg://" + key + "@127.0.0.1:2408?public-key=" + key +
                                   "&address=172.16.0.2/32,2606:4700:110:8a36::2/128&reserved=1,2,3,4"));
  }

  const ProxyNode good = testing::vmessNode(1, server.link("good"));
  DeviceGroup all;
  all.id = 1;
  all.name = "所有设备";
  all.enabled = true;
  all.allDevices = true;
  all.outboundTag = good.outboundTag;
  DeviceGroup subscribed;
  subscribed.id = 2;
  subscribed.name = "订阅设备";
  subscribed.enabled = true;
  subscribed.subSourceId = source.id;
  subscribed.members = std::vector<DeviceGroupMember>{{"192.168.1.50", "", "平板"}};
  auto expanded = newSubscriptions(nullptr)->expandOutbounds({good}, {all, subscribed}, {}, {source}, {});
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  ASSERT_EQ(expanded->nodes.size(), source.nodes.size() + 1);

  auto started = this->adapter_->StartWithRetry(expanded->nodes, nullptr, expanded->groups, {}, expanded->nodeGroups,
                                                testing::startContext());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_TRUE(this->adapter_->IsRunning());
  auto resp = TypeParam::viaEngine(*this->router_).get(dest.url("/bytes?n=5000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body.size(), 5000u);

  // Each bad node, or its bad value, is gone with one line naming it.
  auto named = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& line : log.matching(" 节点 " + name + " (")) {
      if (line.find(TypeParam::kLogTag) != std::string::npos) out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(named("坏 ID").size(), 1u);
  EXPECT_EQ(named("REALITY").size(), 1u);
  EXPECT_EQ(named("IPv6").size(), 0u);
  EXPECT_EQ(named("SS").size(), 0u);
  // Xray cannot read a list as the Host header; mihomo reads the payload
  // as texts.
  EXPECT_EQ(named("类型").size(), kMihomo ? 0u : 1u);
  if (kMihomo) {
    EXPECT_EQ(named("带宽").size(), 1u);
    EXPECT_EQ(named("WARP").size(), 1u);  // the fourth reserved byte
  }

  std::string document;
  if constexpr (kMihomo) {
    document = this->router_->yaml();
    auto problems = testing::mihomoDocumentProblems({document});
    ASSERT_TRUE(problems.has_value()) << problems.error().message();
    EXPECT_TRUE((*problems)[0].empty()) << (*problems)[0].front();
    EXPECT_EQ(document.find("evil"), std::string::npos);
    EXPECT_NE(document.find("100 Mbps"), std::string::npos) << document;
    EXPECT_NE(document.find("ip: 172.16.0.2\n"), std::string::npos) << document;
    EXPECT_NE(document.find("ipv6: \"2606:4700:110:8a36::2\"\n"), std::string::npos) << document;
  } else {
    document = this->router_->xrayConfig();
    EXPECT_NE(document.find(R"("serverName": "443")"), std::string::npos) << document;
    EXPECT_NE(document.find(R"("path": "8080")"), std::string::npos) << document;
  }
  EXPECT_EQ(document.find("zzzzzzzz-"), std::string::npos);
  EXPECT_EQ(document.find(kMihomo ? "reality-opts" : "realitySettings"), std::string::npos);
  EXPECT_EQ(document.find("[2001:db8::2]"), std::string::npos);
  EXPECT_NE(document.find("2001:db8::2"), std::string::npos) << document;
  EXPECT_NE(document.find("aes-128-gcm"), std::string::npos) << "the ss node is carried";
}

}  // namespace
}  // namespace korb
