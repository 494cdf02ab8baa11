// This router's share written into a server's configuration: against golden
// configurations for a server this system deployed (the share joins its
// REALITY inbound) and one without a manageable REALITY inbound (a new
// entry inbound, whose fresh keys are masked), and the cases that must not
// edit anything.
#include <gtest/gtest.h>

#include "base/json_fields.h"
#include "base/json_text.h"
#include "fixture_servers.h"
#include "network_sharing/network_sharing_service.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_network_share.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/golden_file.h"

namespace korb {
namespace {

using nlohmann::json;

// The share's account on the server is found by this ID: its email is "korb-share-device-"
// followed by the ID.
constexpr const char* kDevice = "3f9a2c1e-5b7d-5e8f-9a0b-1c2d3e4f5a6b";
// The UUID offered for a new share. It is used only when the device has no intact share in the
// configuration yet.
constexpr const char* kShareUUID = "5e1f0a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";

// Both results are dereferenced unchecked, so the server passed in must be one the builder
// accepts.
json deployed(const SelfHostedServer& s) { return *jsonf::parse(*buildSelfHostedXrayConfig(s)); }

Result<PreparedSelfHostedShare> prepare(const json& config, const SelfHostedServer& s,
                                        std::string_view uuid = kShareUUID) {
  return prepareSelfHostedNetworkShare(config, s, kDevice, "客厅路由器", uuid);
}

// Continuing after the inserted text keeps the loop finite even when `to` contains `from`. `from`
// must not be empty: an empty string matches at every position, and the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(RemoteShare, JoinsTheServersRealityInbound) {
  SelfHostedServer s = testing::fixtureServer();
  s.links = {testing::fixtureLink(1, "vless", 0, "0b1e3c5d-7f90-4a2b-8c4d-6e8f0a1b2c3d")};
  const json input = deployed(s);
  auto p = prepare(input, s);
  ASSERT_TRUE(p) << p.error().message();
  testing::expectGoldenFile(testing::fixturePath("network_sharing/share_on_reality_inbound.json"),
                            jsonf::dump(p->config, 2) + "\n");
  // Probe port 42000 is the first one tried and is free here; the next test occupies it and gets
  // 42001.
  EXPECT_EQ(p->share, (SelfHostedNetworkShare{.deviceId = kDevice,
                                              .deviceName = "客厅路由器",
                                              .uuid = kShareUUID,
                                              .probePort = 42000,
                                              .port = 443,
                                              .publicKey = testing::kRealityPublic,
                                              .shortId = "a1b2c3d4",
                                              .sni = "www.example.com"}));
  // The expected value is built afresh from the same server, so this also relies on the builder
  // giving equal output for equal input.
  EXPECT_EQ(input, deployed(s)) << "the configuration passed in is never changed";

  // Asked again while the share is intact: nothing changes, and the share is
  // the stored one, not one with this attempt's UUID.
  auto again = prepare(p->config, s, "99999999-0000-4000-8000-000000000000");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(jsonf::dump(again->config, 2), jsonf::dump(p->config, 2));
  EXPECT_EQ(again->share, p->share);

  // Its account was removed, or its tunnel renamed, on the server.
  for (const char* member : {"id", "reverse"}) {
    // Each round starts from the intact result, so exactly one member differs from what was stored
    // when the refusal comes.
    json broken = p->config;
    json& clients = broken["inbounds"][0]["settings"]["clients"];
    for (json& c : clients) {
      // The inbound also holds the account of the server's own link, so the share's account is
      // picked by email. The default "" covers clients that have none.
      if (c.value("email", "") == std::string("korb-share-device-") + kDevice) {
        // The two members differ in shape: id is a plain string, while reverse is an object
        // holding the tunnel's tag.
        c[member] = member == std::string("id") ? json("other") : json({{"tag", "korb-share-out-other"}});
      }
    }
    auto changed = prepare(broken, s);
    ASSERT_FALSE(changed) << member;
    EXPECT_EQ(changed.error().message(), "远端共享账号已变化，请重新连接此设备");
  }
}

TEST(RemoteShare, MakesAnEntryInboundWhereThereIsNone) {
  SelfHostedServer s = testing::fixtureServer();
  // Entry ports are tried from 24443 upwards. With SSH on that port the new inbound has to land on
  // 24444, as checked below.
  s.sshPort = 24443;  // the first entry port is taken
  // The first inbound uses REALITY but over WebSocket, so it is not joined and a new entry is
  // made. The second occupies the first probe port, written as a floating value. The korb member
  // holds another router's share and a note.
  json input = *jsonf::parse(R"({
    "inbounds": [
      {"tag": "ws", "port": 443, "protocol": "vless", "settings": {"clients": []},
       "streamSettings": {"network": "ws", "security": "reality",
                          "realitySettings": {"privateKey": "x", "serverNames": ["a.example"]}}},
      {"tag": "probe-port-user", "port": 42000.0, "protocol": "vmess", "settings": {"clients": [{"id": "v"}]}}
    ],
    "routing": {"rules": [{"type": "field", "outboundTag": "direct", "ip": ["geoip:private"]}]},
    "korb": {"version": 1, "networkShares": [{"deviceId": "other-router", "uuid": "u", "port": 443, "probePort": 42005,
             "deviceName": "", "publicKey": "", "shortId": "", "sni": ""}], "note": "kept"}
  })");
  auto p = prepare(input, s);
  ASSERT_TRUE(p) << p.error().message();
  // The new entry is appended after the two existing inbounds, which keep their positions.
  const json& entry = p->config["inbounds"][2];
  const std::string priv = entry["streamSettings"]["realitySettings"]["privateKey"];
  const std::string shortId = entry["streamSettings"]["realitySettings"]["shortIds"][0];
  // The key is new on every run, so only its form can be checked: 32 bytes in Base64 without
  // padding take 43 characters.
  EXPECT_EQ(priv.size(), 43u);
  EXPECT_EQ(shortId.size(), 8u);
  // The share carries the public half for clients while the inbound holds the private one.
  // Deriving one from the other proves they are a pair, which the masked golden file can no longer
  // show.
  EXPECT_EQ(p->share.publicKey, shPublicKey(priv));
  EXPECT_EQ(p->share.port, 24444);
  EXPECT_EQ(p->share.probePort, 42001) << "past a port written as 42000.0";
  std::string text = jsonf::dump(p->config, 2) + "\n";
  text = replaceAll(text, priv, "<new private key>");
  text = replaceAll(text, p->share.publicKey, "<its public key>");
  // The short ID is masked together with its quotes. At only eight characters, a bare match could
  // also hit the inside of some longer string.
  text = replaceAll(text, "\"" + shortId + "\"", "\"<new short id>\"");
  testing::expectGoldenFile(testing::fixturePath("network_sharing/share_new_entry_inbound.json"), text);
}

TEST(RemoteShare, RefusedWithoutEditing) {
  SelfHostedServer s = testing::fixtureServer();
  const json input = deployed(s);
  // Configuration and server are both good here, so the refusal can only come from the device ID.
  auto bad = prepareSelfHostedNetworkShare(input, s, "not a device id", "x", kShareUUID);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "无效的共享设备标识");

  // A new entry inbound takes the record's REALITY name; with none it has
  // no server name to offer.
  SelfHostedServer noName = s;
  noName.sni = "";
  // With no inbounds at all there is nothing to join, which leads to the path that builds a new
  // entry and needs the server's sni.
  json noReality = {{"inbounds", json::array()}};
  auto incomplete = prepare(noReality, noName);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "共享入口配置不完整");

  json noNames = input;
  // Here the inbound to join exists but offers no names. The record's own sni is still set, yet it
  // is not used to fill the gap, and the share is refused.
  noNames["inbounds"][0]["streamSettings"]["realitySettings"]["serverNames"] = json::array();
  incomplete = prepare(noNames, s);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "共享入口配置不完整");

  json noShortIds = input;
  noShortIds["inbounds"][0]["streamSettings"]["realitySettings"]["shortIds"] = json::array();
  auto ok = prepare(noShortIds, s);
  ASSERT_TRUE(ok) << "an empty short ID is allowed";
  EXPECT_EQ(ok->share.shortId, "");
}

TEST(RemoteShare, TheSharingBlockOutbound) {
  // Without any outbounds, a direct one is added ahead of the block. Xray sends traffic that no
  // rule matches to the first outbound, so a blackhole in that place would swallow it.
  json none = json::object();
  ensureSharingBlock(none);
  EXPECT_EQ(none["outbounds"], json::parse(R"([{"tag": "direct", "protocol": "freedom"},
                                               {"tag": "korb-sharing-block", "protocol": "blackhole"}])"));
  // With an outbound already present, no direct one is added, and the block goes to the end so
  // that the first outbound stays the default.
  json some = {{"outbounds", json::array({{{"tag", "out"}}})}};
  ensureSharingBlock(some);
  EXPECT_EQ(some["outbounds"].size(), 2u);
  EXPECT_EQ(some["outbounds"][1]["tag"], "korb-sharing-block");
  const json before = some;
  // A second call finds the tag and changes nothing, so the function can run on every edit without
  // piling up outbounds.
  ensureSharingBlock(some);
  EXPECT_EQ(some, before);
}

}  // namespace
}  // namespace korb
