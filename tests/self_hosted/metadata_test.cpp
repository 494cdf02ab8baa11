// The management record inside a server's configuration.
#include <gtest/gtest.h>

#include "self_hosted/self_hosted_metadata.h"

namespace korb {
namespace {

using nlohmann::json;

// The two links are opposites. The first leaves port, remote ID, username and address unset, so
// its written record shows the fallbacks; the second is disabled and sets its own port, egress
// device and connection.
SelfHostedServer serverWithLinks() {
  SelfHostedServer s;
  s.host = "203.0.113.9";
  s.xrayPort = 443;
  s.tlsFingerprint = std::string(64, 'f');
  SelfHostedLink plain;
  plain.name = "家";
  // Padded and in mixed case, so the expected "vmess" proves that writing normalises the protocol.
  plain.protocol = " VMess ";
  plain.uuid = "u-1";
  SelfHostedLink off;
  off.name = "off";
  off.protocol = "wireguard";
  off.uuid = "u-2";
  off.port = 51820;
  off.disabled = true;
  off.egressDeviceId = "dev-1";
  off.connection = {{"publicKey", "PK"}};
  off.clientPublicKey = "CPUB";
  s.links = {plain, off};
  return s;
}

TEST(SelfHostedMetadata, WritingKeepsWhatOthersWrote) {
  // Two members must survive the write, networkShares and futureKey. Two must be replaced: version
  // 0 becomes 1, and the text under links becomes an array.
  json config = {{"korb",
                  {{"networkShares", json::array({{{"deviceId", "other-router"}}})},
                   {"futureKey", "kept"},
                   {"version", 0},
                   {"links", "old"}}}};
  shWriteMetadata(config, serverWithLinks());
  const json& korb = config["korb"];
  EXPECT_EQ(korb["networkShares"][0]["deviceId"], "other-router");
  EXPECT_EQ(korb["futureKey"], "kept");
  EXPECT_EQ(korb["version"], 1);
  // The server sets no TLS name, mode or certificate path, so the name falls back to the host and
  // the mode to selfsigned.
  EXPECT_EQ(
      korb["tls"],
      json({{"name", "203.0.113.9"}, {"mode", "selfsigned"}, {"email", ""}, {"fingerprint", std::string(64, 'f')}}));
  ASSERT_EQ(korb["links"].size(), 2u);
  // Port 443 comes from the server's xrayPort and the remote ID from the link's uuid, as the link
  // sets neither. Missing connection data is written as an explicit null.
  EXPECT_EQ(korb["links"][0], json({{"enabled", true},
                                    {"name", "家"},
                                    {"uuid", "u-1"},
                                    {"protocol", "vmess"},
                                    {"port", 443},
                                    {"remoteId", "u-1"},
                                    {"inboundTag", ""},
                                    {"username", "korb"},
                                    {"clientAddress", "10.66.0.2"},
                                    {"clientPrivateKey", ""},
                                    {"clientPublicKey", ""},
                                    {"connection", nullptr},
                                    {"shareUnavailable", false}}));
  const json& off = korb["links"][1];
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["egressDeviceId"], "dev-1");
  EXPECT_FALSE(off.contains("egressDeviceName"));
  EXPECT_EQ(off["connection"], json({{"publicKey", "PK"}}));
  EXPECT_EQ(off["port"], 51820);

  // A korb value that is not an object is dropped and a new one started; the write does not fail.
  json notAnObject = {{"korb", "garbage"}};
  shWriteMetadata(notAnObject, serverWithLinks());
  EXPECT_EQ(notAnObject["korb"].size(), 3u);  // version, tls, links
}

TEST(SelfHostedMetadata, ReadingBack) {
  json config = json::object();
  shWriteMetadata(config, serverWithLinks());
  // Through a file and a generic reader numbers may come back as floating values.
  config["korb"]["version"] = 1.0;
  config["korb"]["links"][1]["port"] = 51820.0;
  config["korb"]["networkShares"] = json::array({{{"deviceId", "d"}, {"probePort", 10001}}});
  auto m = decodeSelfHostedRemoteMetadata(config["korb"]);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, 1);
  ASSERT_EQ(m->links.size(), 2u);
  EXPECT_EQ(m->links[1].port, 51820);
  EXPECT_EQ(m->links[1].enabled, std::optional<bool>(false));
  // The null written for a link without connection data reads back as no value, not as a JSON
  // null.
  EXPECT_EQ(m->links[0].connection, std::nullopt);
  EXPECT_EQ(m->tls.at("mode"), "selfsigned");
  ASSERT_EQ(m->networkShares.size(), 1u);
  EXPECT_EQ(m->networkShares[0].probePort, 10001);

  // A wrong version, a fractional one, a missing one and a links member of the wrong type all end
  // in the same message, so a caller cannot tell them apart by its text.
  for (const json& bad : {json{{"version", 2}}, json{{"version", 1}, {"links", "text"}}, json("text"),
                          json{{"version", 1.5}}, json::object()}) {
    auto got = decodeSelfHostedRemoteMetadata(bad);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_EQ(got.error().message(), "远端管理信息版本不支持，请升级客户端");
  }
}

}  // namespace
}  // namespace korb
