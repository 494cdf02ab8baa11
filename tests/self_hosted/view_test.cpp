// The server view the web API answers with: every field the page needs and
// none of the secrets the record keeps.
#include <gtest/gtest.h>

#include "fixture_servers.h"
#include "self_hosted/self_hosted_view.h"

namespace korb {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> keys(const ordered_json& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

SelfHostedServer withSecrets() {
  SelfHostedServer s = testing::fixtureServerWithEveryProtocol();
  s.sshPassword = "secret-ssh-password";
  s.sshPrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----secret-key-body";
  s.sshKeyPassphrase = "secret-passphrase";
  s.tlsSource = "local";
  s.tlsCertPem = "-----BEGIN CERTIFICATE-----secret-chain";
  s.tlsKeyPem = "-----BEGIN PRIVATE KEY-----secret-tls-key";
  s.deployLog = "12:00:00 secret deploy log\n";
  s.networkShares = {
      SelfHostedNetworkShare{.deviceId = "dev-1", .uuid = "secret-share-uuid", .publicKey = "secret-share-pk"}};
  s.reservedPorts = {9090};
  return s;
}

TEST(SelfHostedView, NoSecretLeavesTheService) {
  const SelfHostedServer s = withSecrets();
  const std::string answer = selfHostedServersResponse({s}).dump();
  for (const std::string& secret :
       {s.sshPassword, s.sshPrivateKey, s.sshKeyPassphrase, s.tlsCertPem, s.tlsKeyPem, s.realityPrivateKey, s.deployLog,
        s.networkShares[0].uuid, s.networkShares[0].publicKey, std::string("secret")}) {
    EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
  }
  // The WireGuard account's client key is the account's own credential and
  // travels in its share link, as every other account's does.
  const ordered_json v = newSelfHostedServerResponse(s);
  EXPECT_EQ(v["has_password"], true);
  EXPECT_EQ(v["has_private_key"], true);
  EXPECT_EQ(v["has_key_passphrase"], true);
  EXPECT_EQ(v["has_tls_certificate"], true);
  EXPECT_EQ(v["has_tls_key"], true);
}

TEST(SelfHostedView, FieldsInTheirOrder) {
  SelfHostedServer s = testing::fixtureServer();
  s.sshAuthMethod = "";
  s.links = {testing::fixtureLink(1, "vless", 0, "u-1"), testing::fixtureLink(2, "vmess-tls", 10443, "u-2")};
  s.links[1].disabled = true;
  s.tlsFingerprint.clear();  // the self-signed TLS account has no link without its pin
  const ordered_json v = newSelfHostedServerResponse(s);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"remote_detected",
                                               "unsupported_inbounds",
                                               "tls_source",
                                               "tls_cert_file_name",
                                               "tls_key_file_name",
                                               "has_tls_certificate",
                                               "has_tls_key",
                                               "tls_mode",
                                               "tls_email",
                                               "tls_name",
                                               "tls_cert_file",
                                               "tls_key_file",
                                               "id",
                                               "name",
                                               "host",
                                               "ssh_user",
                                               "ssh_port",
                                               "xray_port",
                                               "country",
                                               "sni",
                                               "status",
                                               "host_key_fingerprint",
                                               "has_password",
                                               "ssh_auth_method",
                                               "has_private_key",
                                               "has_key_passphrase",
                                               "link_count",
                                               "links",
                                               "last_error",
                                               "last_check_at",
                                               "deployed_at",
                                               "created_at",
                                               "updated_at"}));
  EXPECT_EQ(v["tls_mode"], "selfsigned");
  EXPECT_EQ(v["tls_name"], "");  // as stored, not the effective name
  EXPECT_EQ(v["ssh_auth_method"], "password");
  EXPECT_EQ(v["has_password"], false);
  EXPECT_EQ(v["link_count"], 2);
  EXPECT_TRUE(v["last_check_at"].is_null());
  EXPECT_EQ(v["created_at"], "0001-01-01T00:00:00Z");

  const ordered_json& vless = v["links"][0];
  EXPECT_EQ(keys(vless),
            (std::vector<std::string>{"egress_device_id", "egress_device_name", "enabled", "link", "share_unavailable",
                                      "port", "id", "name", "protocol", "node_id", "created_at"}));
  EXPECT_EQ(vless["port"], 443);
  EXPECT_EQ(vless["enabled"], true);
  EXPECT_EQ(vless["share_unavailable"], false);
  EXPECT_EQ(vless["link"].get<std::string>().rfind("vless://u-1@203.0.113.9:443?", 0), 0u);
  const ordered_json& tls = v["links"][1];
  EXPECT_EQ(tls["enabled"], false);
  EXPECT_EQ(tls["link"], "");
  EXPECT_EQ(tls["share_unavailable"], true);

  SelfHostedServer empty;
  EXPECT_EQ(newSelfHostedServerResponse(empty)["links"], ordered_json::array());
}

TEST(SelfHostedView, TheListAnswer) {
  const ordered_json answer = selfHostedServersResponse({});
  EXPECT_EQ(answer["servers"], ordered_json::array());
  ASSERT_EQ(answer["protocols"].size(), 11u);
  EXPECT_EQ(answer["protocols"][9].dump(), R"({"id":"hysteria2","label":"Hysteria2","tls":true,"udp":true})");
}

}  // namespace
}  // namespace korb
