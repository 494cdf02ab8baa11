// Share links of self-hosted accounts: their exact texts where the form
// matters, and for every protocol a round trip through this service's own
// link readers (Xray and mihomo) back to the inbound the server runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json_fields.h"
#include "fixture_servers.h"
#include "mihomo/proxy_links.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_links.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/captured_log.h"
#include "xray/xray_outbounds.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::fixtureLink;
using testing::fixtureServer;

std::string vmessPayload(const std::string& link) {
  return *base64DecodeStrict(link.substr(std::string("vmess://").size()));
}

TEST(SelfHostedLinks, TextsWhereTheFormMatters) {
  SelfHostedServer v6 = fixtureServer();
  v6.host = "2001:db8::7";
  SelfHostedLink vless = fixtureLink(1, "vless", 0, "u-1");
  vless.name = "my phone";
  EXPECT_EQ(buildSelfHostedLink(v6, vless),
            "vless://u-1@[2001:db8::7]:443?encryption=none&flow=xtls-rprx-vision&fp=chrome&pbk=" +
                std::string(testing::kRealityPublic) +
                "&security=reality&sid=a1b2c3d4&sni=www.example.com&type=tcp#my+phone");

  SelfHostedServer s = fixtureServer();
  SelfHostedLink trojan = fixtureLink(2, "trojan", 2443, "u-2");
  trojan.name = "my phone";
  EXPECT_EQ(buildSelfHostedLink(s, trojan),
            "trojan://u-2@203.0.113.9:2443?pinSHA256=" + std::string(testing::kFingerprint) +
                "&security=tls&sni=203.0.113.9&type=tcp#my%20phone");

  SelfHostedLink http = fixtureLink(3, "http", 8080, "u-3");
  http.name = "a/b?c";
  EXPECT_EQ(buildSelfHostedLink(s, http), "http://korb:u-3@203.0.113.9:8080#a/b?c");
  http.username = "me@home";
  http.name = "";
  EXPECT_EQ(buildSelfHostedLink(s, http), "http://me%40home:u-3@203.0.113.9:8080");

  SelfHostedLink ss = fixtureLink(4, "ss", 8388, "u-4?>>");
  const std::string ssLink = buildSelfHostedLink(s, ss);
  const std::string user = ssLink.substr(5, ssLink.find('@') - 5);
  EXPECT_EQ(user.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(base64DecodeStrict(user, Base64Form::RawURL), "aes-128-gcm:u-4?>>");

  SelfHostedLink wg = fixtureLink(5, "wireguard", 51820, "u-5");
  EXPECT_EQ(buildSelfHostedLink(s, wg), "");  // no client key, no link
  wg.clientPrivateKey = "ab/cd+ef=";
  EXPECT_EQ(buildSelfHostedLink(s, wg).rfind("wireguard://ab%2Fcd+ef=@203.0.113.9:51820?", 0), 0u);

  SelfHostedLink overridden = fixtureLink(6, "vless", 0, "u-6");
  overridden.connection = {{"sni", "other.example"}, {"ignored", "x"}};
  EXPECT_NE(buildSelfHostedLink(s, overridden).find("&sni=other.example&"), std::string::npos);
  EXPECT_EQ(s.sni, "www.example.com");

  SelfHostedLink unavailable = fixtureLink(7, "vmess", 10086, "u-7");
  unavailable.shareUnavailable = true;
  EXPECT_EQ(buildSelfHostedLink(s, unavailable), "");
}

TEST(SelfHostedLinks, VMessPayloadAndPins) {
  SelfHostedServer s = fixtureServer();
  SelfHostedLink plain = fixtureLink(1, "vmess", 10086, "u-1");
  plain.name = "<a&b>";
  EXPECT_EQ(vmessPayload(buildSelfHostedLink(s, plain)),
            R"({"add":"203.0.113.9","aid":"0","id":"u-1","net":"tcp","port":"10086","ps":"\u003ca\u0026b\u003e",)"
            R"("scy":"auto","sni":"","tls":"","type":"none","v":"2"})");

  SelfHostedLink tls = fixtureLink(2, "vmess-tls", 10443, "u-2");
  auto payload = jsonf::parse(vmessPayload(buildSelfHostedLink(s, tls)));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["pinSHA256"], testing::kFingerprint);
  EXPECT_EQ((*payload)["tls"], "tls");
  EXPECT_EQ((*payload)["sni"], "203.0.113.9");

  SelfHostedServer unpinned = s;
  unpinned.tlsFingerprint.clear();
  EXPECT_EQ(buildSelfHostedLink(unpinned, tls), "");  // a self-signed certificate is only trusted pinned
  SelfHostedServer acme = unpinned;
  acme.tlsMode = "acme";
  acme.tlsName = "vpn.example";
  payload = jsonf::parse(vmessPayload(buildSelfHostedLink(acme, tls)));
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->contains("pinSHA256"));
  EXPECT_EQ((*payload)["sni"], "vpn.example");
  SelfHostedServer noName = acme;
  noName.tlsName.clear();
  EXPECT_EQ(buildSelfHostedLink(noName, tls), "");
}

// The inbound that serves the account in the server's own configuration.
const json& inboundOf(const json& config, const SelfHostedLink& l) {
  const std::string id = normalizeSelfHostedProtocol(l.protocol);
  const std::string tag = id == "vless" ? "tandu-vless-reality" : "tandu-" + id + "-" + std::to_string(l.id);
  for (const auto& in : config["inbounds"]) {
    if (in["tag"] == tag) return in;
  }
  static const json none;
  ADD_FAILURE() << "no inbound " << tag;
  return none;
}

bool contains(const json& list, const json& v) { return std::find(list.begin(), list.end(), v) != list.end(); }

std::string withoutColons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

// The Xray outbound reaches the inbound: same protocol, port, credential,
// transport and TLS or REALITY parameters.
void expectXrayMatches(const SelfHostedServer& s, const std::string& id, const json& in, const json& out) {
  const json& stream = out.value("streamSettings", json::object());
  const json& tls = stream.value("tlsSettings", json::object());
  const json& settings = in["settings"];
  const bool usesTLS = selfHostedProtocolOrTCP(id).tls;
  if (id == "hysteria2") {
    EXPECT_EQ(out["protocol"], "hysteria");
    EXPECT_EQ(out["settings"]["port"], in["port"]);
    EXPECT_EQ(out["settings"]["address"], s.host);
    EXPECT_EQ(stream["network"], "hysteria");
    EXPECT_EQ(stream["hysteriaSettings"]["auth"], settings["clients"][0]["auth"]);
    EXPECT_EQ(stream["hysteriaSettings"]["version"], in["streamSettings"]["hysteriaSettings"]["version"]);
    EXPECT_EQ(tls["alpn"], in["streamSettings"]["tlsSettings"]["alpn"]);
  } else {
    const json& server =
        out["settings"].contains("vnext") ? out["settings"]["vnext"][0] : out["settings"]["servers"][0];
    EXPECT_EQ(server["address"], s.host);
    EXPECT_EQ(server["port"], in["port"]);
    EXPECT_EQ(stream.value("network", "tcp"), "tcp");
    const std::string protocol = out["protocol"];
    EXPECT_EQ(protocol, in["protocol"]);
    if (protocol == "vless" || protocol == "vmess") {
      const json& user = server["users"][0];
      EXPECT_TRUE(contains(settings["clients"], json{{"id", user["id"]}}) ||
                  std::any_of(settings["clients"].begin(), settings["clients"].end(),
                              [&](const json& c) { return c["id"] == user["id"] && c["flow"] == "xtls-rprx-vision"; }))
          << user.dump();
      if (protocol == "vmess") {
        EXPECT_EQ(user["alterId"], 0);
      }
      if (id == "vless") {
        EXPECT_EQ(user["flow"].get<std::string>().rfind("xtls-rprx-vision", 0), 0u);
      }
      if (id == "vless-tls") {
        EXPECT_EQ(user["flow"], "");
      }
    } else if (protocol == "trojan") {
      EXPECT_EQ(server["password"], settings["clients"][0]["password"]);
    } else if (protocol == "shadowsocks") {
      EXPECT_EQ(server["method"], settings["method"]);
      EXPECT_EQ(server["password"], settings["password"]);
    } else {  // socks, http
      EXPECT_EQ(server["users"][0]["user"], settings["accounts"][0]["user"]);
      EXPECT_EQ(server["users"][0]["pass"], settings["accounts"][0]["pass"]);
    }
  }
  if (id == "vless") {
    const json& reality = in["streamSettings"]["realitySettings"];
    EXPECT_EQ(stream["security"], "reality");
    EXPECT_EQ(stream["realitySettings"]["publicKey"], shPublicKey(reality["privateKey"].get<std::string>()));
    EXPECT_TRUE(contains(reality["serverNames"], stream["realitySettings"]["serverName"]));
    EXPECT_TRUE(contains(reality["shortIds"], stream["realitySettings"]["shortId"]));
  } else if (usesTLS) {
    EXPECT_EQ(stream["security"], "tls");
    EXPECT_EQ(in["streamSettings"]["security"], "tls");
    EXPECT_EQ(tls["serverName"], s.host);  // self-signed for the host
    EXPECT_EQ(tls["pinnedPeerCertSha256"], s.tlsFingerprint);
    EXPECT_FALSE(tls.contains("allowInsecure"));
  } else {
    EXPECT_FALSE(stream.contains("security")) << out.dump();
  }
}

void expectMihomoMatches(const SelfHostedServer& s, const std::string& id, const json& in, const json& p) {
  const json& settings = in["settings"];
  const bool usesTLS = selfHostedProtocolOrTCP(id).tls;
  EXPECT_EQ(p["server"], s.host);
  EXPECT_EQ(p["port"], in["port"]);
  const std::string type = p["type"];
  if (id == "vless" || id == "vless-tls") {
    EXPECT_EQ(type, "vless");
    EXPECT_TRUE(std::any_of(settings["clients"].begin(), settings["clients"].end(),
                            [&](const json& c) { return c["id"] == p["uuid"]; }));
    EXPECT_EQ(p.value("flow", ""), id == "vless" ? "xtls-rprx-vision" : "");
  } else if (id == "vmess" || id == "vmess-tls") {
    EXPECT_EQ(type, "vmess");
    EXPECT_EQ(p["uuid"], settings["clients"][0]["id"]);
    EXPECT_EQ(p["alterId"], 0);
  } else if (id == "trojan") {
    EXPECT_EQ(type, "trojan");
    EXPECT_EQ(p["password"], settings["clients"][0]["password"]);
  } else if (id == "ss") {
    EXPECT_EQ(type, "ss");
    EXPECT_EQ(p["cipher"], settings["method"]);
    EXPECT_EQ(p["password"], settings["password"]);
  } else if (id == "socks5" || id == "http" || id == "https") {
    EXPECT_EQ(type, id == "socks5" ? "socks5" : "http");
    EXPECT_EQ(p["username"], settings["accounts"][0]["user"]);
    EXPECT_EQ(p["password"], settings["accounts"][0]["pass"]);
  } else if (id == "hysteria2") {
    EXPECT_EQ(type, "hysteria2");
    EXPECT_EQ(p["password"], settings["clients"][0]["auth"]);
  } else if (id == "wireguard") {
    EXPECT_EQ(type, "wireguard");
    // The two ends hold the two halves of each key pair.
    EXPECT_EQ(shNormalizeKey(p["public-key"].get<std::string>()),
              shPublicKey(settings["secretKey"].get<std::string>()));
    EXPECT_EQ(shPublicKey(p["private-key"].get<std::string>()),
              shNormalizeKey(settings["peers"][0]["publicKey"].get<std::string>()));
    EXPECT_EQ(p["ip"].get<std::string>() + "/32", settings["peers"][0]["allowedIPs"][0]);
    EXPECT_EQ(p["mtu"], settings["mtu"]);
  }
  if (id == "vless") {
    const json& reality = in["streamSettings"]["realitySettings"];
    EXPECT_EQ(p["reality-opts"]["public-key"], shPublicKey(reality["privateKey"].get<std::string>()));
    EXPECT_TRUE(contains(reality["shortIds"], p["reality-opts"]["short-id"]));
    EXPECT_TRUE(contains(reality["serverNames"], p["servername"]));
  } else if (usesTLS) {
    EXPECT_EQ(p.value("tls", true), true);
    EXPECT_EQ(p.contains("servername") ? p["servername"] : p["sni"], s.host);
    EXPECT_EQ(withoutColons(p["fingerprint"]), s.tlsFingerprint);
    EXPECT_FALSE(p.value("skip-cert-verify", false));
  } else {
    EXPECT_EQ(p.value("tls", false), false);
  }
}

void expectEveryLinkReadsBack(const SelfHostedServer& s) {
  testing::CapturedLog quiet;
  auto text = buildSelfHostedXrayConfig(s);
  ASSERT_TRUE(text) << text.error().message();
  const json config = *jsonf::parse(*text);
  for (const auto& l : s.links) {
    const std::string id = normalizeSelfHostedProtocol(l.protocol);
    SCOPED_TRACE(id);
    ProxyNode node;
    node.link = buildSelfHostedLink(s, l);
    ASSERT_FALSE(node.link.empty());
    SCOPED_TRACE(node.link);
    node.protocol = selfHostedNodeProtocol(id);
    node.outboundTag = "proxy-" + std::to_string(l.nodeId);
    const json& in = inboundOf(config, l);

    auto outbound = parseLinkToOutbound(node);
    if (id == "wireguard") {
      EXPECT_FALSE(outbound.has_value());  // an engine of its own: mihomo only
    } else {
      ASSERT_TRUE(outbound.has_value()) << node.link;
      expectXrayMatches(s, id, in, *outbound);
    }
    auto proxy = mihomo::parseLinkToProxy(node);
    ASSERT_TRUE(proxy.has_value()) << node.link;
    expectMihomoMatches(s, id, in, *proxy);
  }
}

TEST(SelfHostedLinks, EveryLinkReadsBackAsItsInbound) {
  expectEveryLinkReadsBack(testing::fixtureServerWithEveryProtocol());
}

// Accounts read from a server set up elsewhere carry whatever credentials
// that server has. Each link reads back, in both engines, into the
// credentials the server checks, whichever of the reserved characters,
// escapes or non-ASCII letters they hold.
TEST(SelfHostedLinks, ReservedCharactersInCredentialsReadBack) {
  SelfHostedServer s = testing::fixtureServerWithEveryProtocol();
  const std::string reserved = "p@ss:w/rd?#%41 c%20d &=+$,;!*'()[]名";
  for (SelfHostedLink& l : s.links) {
    if (normalizeSelfHostedProtocol(l.protocol) != "wireguard") l.uuid = reserved + std::to_string(l.id);
  }
  s.links[6].username = "me@home/x?#%3A &名";  // socks5
  s.links[7].username = "me@home:x/y?";        // http
  s.links[8].username = "a:b@c";               // https
  expectEveryLinkReadsBack(s);

  // A socks user name with ":" fits no form the readers take.
  SelfHostedLink colon = s.links[6];
  colon.username = "me:x";
  EXPECT_EQ(buildSelfHostedLink(s, colon), "");
  // Plain credentials keep the plain form.
  colon.username = "alice";
  colon.uuid = "s3cret";
  EXPECT_EQ(buildSelfHostedLink(s, colon), "socks5://alice:s3cret@203.0.113.9:1080#socks5%20%E8%B4%A6%E5%8F%B7");
}
}  // namespace
}  // namespace korb
