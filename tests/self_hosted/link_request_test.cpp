// The port a new account gets, and the requests refused.
#include <gtest/gtest.h>

#include "fixture_servers.h"
#include "self_hosted/self_hosted_link_request.h"

namespace korb {
namespace {

using testing::fixtureLink;

TEST(SelfHostedLinkRequest, ThePortTable) {
  SelfHostedServer plain = testing::fixtureServer();  // ssh 22, xray 443
  SelfHostedServer busy = plain;
  busy.links = {fixtureLink(1, "vless", 0, "v"), fixtureLink(2, "hysteria2", 8443, "h"),
                fixtureLink(3, "vmess", 10086, "m"), fixtureLink(4, "wireguard", 51820, "w")};
  busy.reservedPorts = {9000};
  SelfHostedServer unshareable = busy;
  unshareable.links[2].shareUnavailable = true;
  SelfHostedServer full = plain;
  full.xrayPort = 65535;

  struct Case {
    const char* what;
    const SelfHostedServer& server;
    const char* protocol;
    int64_t port;
    int32_t want;  // 0: refused
    const char* error;
  } cases[] = {
      {"vless takes the Xray port", plain, "vless", 0, 443, nullptr},
      {"a second vless too", busy, "vless", 0, 443, nullptr},
      {"trojan: the first above the Xray port", plain, "trojan", 0, 444, nullptr},
      {"hysteria2 may use the SSH port (UDP)", plain, "hysteria2", 22, 22, nullptr},
      {"hysteria2 may use the Xray port", plain, "hysteria2", 443, 443, nullptr},
      {"hysteria2 not on wireguard's port", busy, "hysteria2", 51820, 0, "节点端口无效或与已有节点/SSH 端口冲突"},
      {"ss not on hysteria2's port", busy, "ss", 8443, 0, "节点端口无效或与已有节点/SSH 端口冲突"},
      {"ss not on a TCP account's port", busy, "ss", 10086, 0, "节点端口无效或与已有节点/SSH 端口冲突"},
      {"vmess joins a vmess inbound", busy, "vmess", 10086, 10086, nullptr},
      {"but not one it cannot share", unshareable, "vmess", 10086, 0, "节点端口无效或与已有节点/SSH 端口冲突"},
      {"a reserved port", busy, "hysteria2", 9000, 0, "节点端口无效或与已有节点/SSH 端口冲突"},
      {"the SSH port over TCP", plain, "vmess", 22, 0, "节点端口无效或与已有节点/SSH 端口冲突"},
      {"out of range", plain, "vmess", 65536, 0, "节点端口无效或与已有节点/SSH 端口冲突"},
      {"negative", plain, "vmess", -1, 0, "节点端口无效或与已有节点/SSH 端口冲突"},
      {"nothing above the Xray port: from 1024 up", full, "vmess", 0, 1024, nullptr},
      {"unknown protocol", plain, "quic", 0, 0, "不支持的自建协议: quic"},
  };
  for (const auto& c : cases) {
    auto got = validateSelfHostedLinkRequest(c.server, c.protocol, c.port);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace korb
