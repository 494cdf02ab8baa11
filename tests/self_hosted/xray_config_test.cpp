// The server-side Xray configuration: byte for byte against golden files,
// and the conflicts that refuse a record.
#include <gtest/gtest.h>

#include "base/json_fields.h"
#include "fixture_servers.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/golden_file.h"

namespace korb {
namespace {

using testing::fixtureLink;
using testing::fixtureServer;

std::string golden(const std::string& name) {
  return std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/self_hosted/" + name;
}

nlohmann::json built(const SelfHostedServer& s) {
  auto text = buildSelfHostedXrayConfig(s);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *jsonf::parse(*text) : nlohmann::json();
}

TEST(SelfHostedXrayConfig, GoldenFiles) {
  SelfHostedServer disabled = fixtureServer();
  disabled.links = {fixtureLink(1, "vless", 0, "0b1e3c5d-7f90-4a2b-8c4d-6e8f0a1b2c3d"),
                    fixtureLink(2, "vless", 0, "1c2d3e4f-5061-4728-9a3b-4c5d6e7f8091"),
                    fixtureLink(3, "trojan", 2443, "4f506172-8394-4a5b-9c6d-7e8f90122334")};
  disabled.links[1].disabled = true;
  disabled.links[1].egressDeviceId = "dev-1";
  disabled.links[2].disabled = true;
  const struct {
    const char* file;
    SelfHostedServer server;
  } cases[] = {
      {"server_no_links.json", fixtureServer()},
      {"server_every_protocol.json", testing::fixtureServerWithEveryProtocol()},
      {"server_disabled_links.json", disabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto text = buildSelfHostedXrayConfig(c.server);
    ASSERT_TRUE(text) << text.error().message();
    testing::expectGoldenFile(golden(c.file), *text);
  }
}

TEST(SelfHostedXrayConfig, MainInboundCarriesEveryVLESSAccount) {
  SelfHostedServer s = fixtureServer();
  s.links = {fixtureLink(1, "vless", 0, "u-1"), fixtureLink(2, "VLESS", 9999, "u-2"), fixtureLink(3, "vless", 0, "")};
  nlohmann::json config = built(s);
  ASSERT_EQ(config["inbounds"].size(), 1u);
  const auto& clients = config["inbounds"][0]["settings"]["clients"];
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0]["email"], "ipk-3-1");
  EXPECT_EQ(clients[1]["id"], "u-2");
  EXPECT_FALSE(config.contains("routing"));
}

TEST(SelfHostedXrayConfig, ConflictsAndMissingParts) {
  const auto with = [](std::initializer_list<SelfHostedLink> links) {
    SelfHostedServer s = fixtureServer();
    s.links = links;
    for (auto& l : s.links) {
      if (l.protocol == "wireguard") l.clientPublicKey = "PUB";
    }
    return s;
  };
  struct Case {
    const char* what;
    SelfHostedServer s;
    const char* error;  // null: built
  } cases[] = {
      {"trojan on the REALITY port", with({fixtureLink(1, "trojan", 443, "a")}), "节点端口冲突: 443"},
      {"vmess without a port takes the REALITY port", with({fixtureLink(1, "vmess", 0, "a")}), "节点端口冲突: 443"},
      {"http on the SSH port", with({fixtureLink(1, "http", 22, "a")}), "节点端口冲突: 22"},
      {"hysteria2 on the REALITY port", with({fixtureLink(1, "hysteria2", 443, "a")}), nullptr},
      {"wireguard on the SSH port", with({fixtureLink(1, "wireguard", 22, "a")}), nullptr},
      {"ss and hysteria2 share UDP", with({fixtureLink(1, "ss", 8388, "a"), fixtureLink(2, "hysteria2", 8388, "b")}),
       "节点端口冲突: 8388"},
      {"socks5 and wireguard share UDP",
       with({fixtureLink(1, "wireguard", 1080, "a"), fixtureLink(2, "socks5", 1080, "b")}), "节点端口冲突: 1080"},
      {"vmess and hysteria2 on one port",
       with({fixtureLink(1, "vmess", 8443, "a"), fixtureLink(2, "hysteria2", 8443, "b")}), nullptr},
      {"two vmess accounts on one port",
       with({fixtureLink(1, "vmess", 8443, "a"), fixtureLink(2, "vmess-tls", 8443, "b")}), "节点端口冲突: 8443"},
      {"a port beyond the range", with({fixtureLink(1, "vmess", 70000, "a")}), "节点端口冲突: 70000"},
      {"a negative port", with({fixtureLink(1, "vmess", -1, "a")}), "节点端口冲突: -1"},
      {"an unknown protocol", with({fixtureLink(1, "quic", 8443, "a")}), "不支持的自建协议: quic"},
      {"wireguard without the client's key",
       [] {
         SelfHostedServer s = fixtureServer();
         s.links = {fixtureLink(1, "wireguard", 51820, "a")};
         return s;
       }(),
       "WireGuard 客户端密钥缺失"},
      {"a TLS account on unusable TLS settings",
       [] {
         SelfHostedServer s = fixtureServer();
         s.tlsMode = "acme";
         s.tlsName = "vpn.example";
         s.links = {fixtureLink(1, "trojan", 2443, "a")};
         return s;
       }(),
       "自动申请需要域名和有效邮箱"},
      {"no REALITY keys yet",
       [] {
         SelfHostedServer s = fixtureServer();
         s.shortId.clear();
         return s;
       }(),
       "Reality 密钥未生成，请先部署服务器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = buildSelfHostedXrayConfig(c.s);
    if (!c.error) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(SelfHostedXrayConfig, DefaultsOfAccounts) {
  SelfHostedServer s = fixtureServer();
  s.links = {fixtureLink(1, "wireguard", 51820, "a"), fixtureLink(2, "socks5", 1080, "b")};
  s.links[0].clientPublicKey = "PUB";
  nlohmann::json config = built(s);
  const auto& wg = config["inbounds"][1];
  EXPECT_EQ(wg["settings"]["peers"][0]["allowedIPs"], nlohmann::json::array({"10.66.0.2/32"}));
  // REALITY writes the key URL-safe; WireGuard reads the same key in standard form.
  EXPECT_EQ(wg["settings"]["secretKey"], "8AmR3vrDozfAEO5KhlMoL2ceh0qnlsEp04AINUDpgEs=");
  EXPECT_EQ(config["inbounds"][2]["settings"]["accounts"][0]["user"], "korb");
  EXPECT_FALSE(wg.contains("streamSettings"));
}

}  // namespace
}  // namespace korb
