// Reading inbounds of a server's configuration as another router, or a
// person, may have written them.
#include <gtest/gtest.h>

#include "self_hosted/self_hosted_inbounds.h"

namespace korb {
namespace {

using nlohmann::json;

json inbound(const char* protocol, const char* security, const char* network = "") {
  json stream = json::object();
  if (*security) stream["security"] = security;
  if (*network) stream["network"] = network;
  return {{"protocol", protocol}, {"streamSettings", stream}, {"settings", json::object()}};
}

TEST(SelfHostedInbounds, ProtocolOfAnInbound) {
  struct Case {
    const char* protocol;
    const char* security;
    const char* id;
  } cases[] = {
      {"vless", "reality", "vless"},
      {"vless", "tls", "vless-tls"},
      {"vless", "", ""},
      {"vless", "none", ""},
      {"vmess", "tls", "vmess-tls"},
      {"vmess", "reality", "vmess"},
      {"vmess", "", "vmess"},
      {"trojan", "", "trojan"},
      {"shadowsocks", "tls", "ss"},
      {"socks", "", "socks5"},
      {"http", "tls", "https"},
      {"http", "", "http"},
      {"hysteria", "tls", "hysteria2"},
      {"wireguard", "", "wireguard"},
      {"dokodemo-door", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + "/" + c.security);
    EXPECT_EQ(shProtocol(inbound(c.protocol, c.security)), c.id);
  }
  EXPECT_EQ(shProtocol(json("not an object")), "");
}

TEST(SelfHostedInbounds, WhichInboundsCanBeManaged) {
  json hy = inbound("hysteria", "tls", "hysteria");
  hy["settings"]["version"] = 2.0;
  json hyOld = hy;
  hyOld["settings"]["version"] = 1;
  json hyRaw = inbound("hysteria", "tls");
  hyRaw["settings"]["version"] = 2;
  json ss = inbound("shadowsocks", "");
  ss["settings"]["method"] = "aes-128-gcm";
  json ssOther = inbound("shadowsocks", "");
  ssOther["settings"]["method"] = "chacha20-ietf-poly1305";
  struct Case {
    const char* what;
    json in;
    const char* id;
    bool supported;
  } cases[] = {
      {"vmess over tcp", inbound("vmess", ""), "vmess", true},
      {"vmess over raw", inbound("vmess", "", "raw"), "vmess", true},
      {"vmess-tls over ws", inbound("vmess", "tls", "ws"), "vmess-tls", false},
      {"trojan without tls", inbound("trojan", ""), "trojan", false},
      {"hysteria2 version 2.0", hy, "hysteria2", true},
      {"hysteria2 version 1", hyOld, "hysteria2", false},
      {"hysteria2 over tcp", hyRaw, "hysteria2", false},
      {"ss aes-128-gcm", ss, "ss", true},
      {"ss of another method", ssOther, "ss", false},
      {"wireguard on any transport", inbound("wireguard", "", "ws"), "wireguard", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shSupported(c.in, c.id), c.supported);
  }
}

TEST(SelfHostedInbounds, AccountsAndWhichLinkTheyAre) {
  json http = {{"protocol", "http"},
               {"port", 8080.0},
               {"tag", "tandu-http-3"},
               {"settings", {{"accounts", {{{"user", "korb"}, {"pass", "u-1"}}, {{"user", "bob"}, {"pass", "u-2"}}}}}}};
  json users = {{"protocol", "vmess"}, {"port", 443}, {"settings", {{"users", {{{"id", "u-9"}}}}}}};
  json single = {
      {"protocol", "shadowsocks"}, {"port", 8388}, {"settings", {{"method", "aes-128-gcm"}, {"password", "pw"}}}};
  EXPECT_EQ(shAccounts(http, "http").size(), 2u);
  EXPECT_EQ(shAccounts(users, "vmess"), json::array({{{"id", "u-9"}}}));
  EXPECT_EQ(shAccounts(single, "ss"), json::array({single["settings"]}));
  EXPECT_EQ(shAccounts(single, "trojan"), json::array());
  EXPECT_EQ(shCredential(single["settings"], "ss"), "pw");

  SelfHostedServer s;
  s.xrayPort = 8080;
  SelfHostedLink l;
  l.protocol = "HTTP";
  l.uuid = "u-1";
  const json& korbAccount = http["settings"]["accounts"][0];
  const json& bobAccount = http["settings"]["accounts"][1];
  EXPECT_TRUE(shMatches(s, l, http, korbAccount));  // no user name stored: "korb"
  l.uuid = "u-2";
  EXPECT_FALSE(shMatches(s, l, http, bobAccount));
  l.username = "bob";
  EXPECT_TRUE(shMatches(s, l, http, bobAccount));
  l.inboundTag = "tandu-http-4";
  EXPECT_FALSE(shMatches(s, l, http, bobAccount));
  l.inboundTag = "tandu-http-3";
  l.port = 8081;
  EXPECT_FALSE(shMatches(s, l, http, bobAccount));

  SelfHostedLink wg;
  wg.protocol = "wireguard";
  wg.uuid = "not-the-credential";
  wg.clientPublicKey = "PUB";
  json wgIn = {{"protocol", "wireguard"}, {"port", 51820}, {"settings", {{"peers", {{{"publicKey", "PUB"}}}}}}};
  wg.port = 51820;
  EXPECT_TRUE(shMatches(s, wg, wgIn, wgIn["settings"]["peers"][0]));
  EXPECT_EQ(shHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korb
