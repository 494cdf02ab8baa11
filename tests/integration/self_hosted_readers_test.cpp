// What self-hosted servers and network sharing write, read by other
// people's readers: Python's uuid module for the device identity, Python's
// urllib and base64 for the share links, the openssl tool for X25519 keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/command.h"
#include "base/files.h"
#include "network_sharing/sharing_identity.h"
#include "self_hosted/fixture_servers.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_links.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testing::runProgram;

// Tests ask this first and skip, not fail, on a machine that lacks the outside tool.
bool have(const char* program) { return SystemCommandRunner().lookPath(program).has_value(); }

// Python's uuid5 over the URL namespace is the reference, and sharingUUIDv5 has to give the same
// text for the whole name, prefix included.
TEST(SelfHostedReaders, DeviceIdentityAsPythonsUUID5) {
  if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  // The hash runs over exact bytes, so the two spellings of the MAC address give different UUIDs.
  // The list also covers an empty identifier, UTF-8 with a tab and quotes, and a long name: 19
  // prefix bytes plus 300, after the 16 namespace bytes, make 335, which spans several 64-byte
  // SHA-1 blocks.
  const std::vector<std::string> names = {"korb-router-device:aa:bb:cc:dd:ee:ff",
                                          "korb-router-device:AA:BB:CC:DD:EE:FF",
                                          "korb-router-device:4c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f",
                                          "korb-share-probe:0b1e3c5d-7f90-4a2b-8c4d-6e8f0a1b2c3d",
                                          "korb-router-device:",
                                          "korb-router-device:路由器 \t\"quoted\"",
                                          std::string("korb-router-device:") + std::string(300, 'x')};
  // The names travel as a JSON array on standard input, so tabs, quotes and non-ASCII text need no
  // quoting on the command line.
  auto out = runProgram({"python3", "-c",
                         "import json, sys, uuid\n"
                         "print(json.dumps([str(uuid.uuid5(uuid.NAMESPACE_URL, n)) for n in json.load(sys.stdin)]))"},
                        json(names).dump());
  ASSERT_TRUE(out) << out.error().message();
  const json want = json::parse(*out);
  // Has to hold before the loop: indexing a const JSON array past its end is undefined.
  ASSERT_EQ(want.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(sharingUUIDv5(names[i]), want[i]) << names[i];
}

// Each share link split by urllib (base64 for VMess), printed as JSON.
constexpr const char* kSplitLinks = R"(
import base64, json, sys, urllib.parse as up
out = []
for link in json.load(sys.stdin):
    if link.startswith("vmess://"):
        out.append({"scheme": "vmess", "payload": json.loads(base64.b64decode(link[8:], validate=True))})
        continue
    u = up.urlsplit(link)
    out.append({
        "scheme": u.scheme,
        "username": up.unquote(u.username or ""),
        "password": None if u.password is None else up.unquote(u.password),
        "host": u.hostname,
        "port": u.port,
        "query": {k: v for k, v in up.parse_qsl(u.query, keep_blank_values=True, strict_parsing=bool(u.query))},
        "fragment": up.unquote(u.fragment),
        "fragmentPlus": up.unquote_plus(u.fragment),
    })
print(json.dumps(out))
)";

// Builds one link per protocol, lets Python take them apart, and compares the decoded parts with
// the record the links were built from. Position i means the same link in s.links, links and got.
TEST(SelfHostedReaders, ShareLinksThroughPythonsURLReader) {
  if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  SelfHostedServer s = testing::fixtureServerWithEveryProtocol();
  // These hold the characters that would end or split a URL part if written unescaped. The six
  // names are dealt out in turn, so the link at index 6 gets "a b" again.
  const std::vector<std::string> names = {"a b", "c/d?e#f", "100% & =", "名字 <x>", "~_.-", "日本 · 3"};
  for (size_t i = 0; i < s.links.size(); ++i) s.links[i].name = names[i % names.size()];
  // Unescaped, "me@home:x" would be cut at its colon: urllib would report user "me@home" and a
  // password starting with "x:". Index 7 relies on the order of the fixture's links.
  s.links[7].username = "me@home:x";  // http: the user name needs escaping too
  json links = json::array();
  for (const auto& l : s.links) links.push_back(buildSelfHostedLink(s, l));
  auto out = runProgram({"python3", "-c", kSplitLinks}, links.dump());
  ASSERT_TRUE(out) << out.error().message();
  const json got = json::parse(*out);
  ASSERT_EQ(got.size(), s.links.size());

  for (size_t i = 0; i < s.links.size(); ++i) {
    const SelfHostedLink& l = s.links[i];
    const std::string id = normalizeSelfHostedProtocol(l.protocol);
    const json& g = got[i];
    SCOPED_TRACE(id + " " + links[i].get<std::string>());
    // Kept as text because the VMess payload holds its port as a string; urllib returns a number,
    // so the other links compare against std::stoi of it.
    const std::string port = std::to_string(selfHostedLinkPort(s, l));
    // A VMess link is base64 around a JSON object and has no host, query or fragment for urllib to
    // split, so its checks end with the continue.
    if (id == "vmess" || id == "vmess-tls") {
      const json& p = g["payload"];
      EXPECT_EQ(p["add"], s.host);
      EXPECT_EQ(p["port"], port);
      EXPECT_EQ(p["id"], l.uuid);
      EXPECT_EQ(p["ps"], l.name);
      // Plain vmess has to carry an empty string here, not some other marker for no TLS.
      EXPECT_EQ(p["tls"], id == "vmess-tls" ? "tls" : "");
      continue;
    }
    EXPECT_EQ(g["host"], s.host);
    EXPECT_EQ(g["port"], std::stoi(port));
    // The REALITY form writes its name as a query component ("+" for a blank).
    EXPECT_EQ(id == "vless" ? g["fragmentPlus"] : g["fragment"], l.name);
    // parse_qsl has already undone the percent escapes, so these values compare directly with the
    // record's.
    const json& q = g["query"];
    if (id == "vless") {
      EXPECT_EQ(g["username"], l.uuid);
      EXPECT_EQ(q["pbk"], s.realityPublicKey);
      EXPECT_EQ(q["sid"], s.shortId);
      EXPECT_EQ(q["sni"], s.sni);
      EXPECT_EQ(q["flow"], "xtls-rprx-vision");
    } else if (id == "ss") {
      // The method and password share the user part as one base64url text without padding; strict
      // decoding rejects any other form.
      std::string user = g["username"];
      EXPECT_EQ(base64DecodeStrict(user, Base64Form::RawURL), "aes-128-gcm:" + l.uuid);
    } else if (id == "socks5" || id == "http" || id == "https") {
      EXPECT_EQ(g["username"], shUsername(l));
      EXPECT_EQ(g["password"], l.uuid);
    } else if (id == "wireguard") {
      EXPECT_EQ(g["username"], l.clientPrivateKey);
      // The same record key that vless sends unchanged as pbk goes out here in the form
      // selfHostedStandardKey returns.
      EXPECT_EQ(q["public-key"], selfHostedStandardKey(s.realityPublicKey));
      EXPECT_EQ(q["ip"], shAddress(l));
    } else {
      // Protocols without a branch above carry the account's uuid as the user part.
      EXPECT_EQ(g["username"], l.uuid);
    }
    // Checked in addition to the branch above, not instead of it. vmess-tls never gets here, as
    // its continue comes first.
    if (selfHostedProtocolOrTCP(id).tls) {
      EXPECT_EQ(q["sni"], s.host);
      EXPECT_EQ(q["pinSHA256"], s.tlsFingerprint);
    }
  }
}

// The public key openssl derives from a raw X25519 private key.
Result<std::string> opensslPublicKey(const std::string& rawPrivate, const testing::TempDir& dir) {
  // PKCS#8 around the 32 raw bytes: SEQUENCE { 0, { id-X25519 }, OCTET STRING { OCTET STRING key } }.
  static const std::string prefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x6e\x04\x22\x04\x20", 16);
  const std::string der = dir.file("key.der");
  // The lengths inside the prefix are constants, so rawPrivate must be exactly 32 bytes or the DER
  // no longer matches its content. Calls sharing a directory use the same key.der and have to run
  // one after another.
  if (auto st = writeFile(der, prefix + rawPrivate, 0600); !st) return fail(st.error());
  auto spki = runProgram({"openssl", "pkey", "-inform", "DER", "-in", der, "-pubout", "-outform", "DER"});
  if (!spki) return spki;
  // Without this check a short output would wrap the unsigned subtraction below, and substr would
  // throw instead of the test reporting a failure.
  if (spki->size() < 32) return fail("short SubjectPublicKeyInfo");
  // An X25519 SubjectPublicKeyInfo ends with the 32 raw key bytes, so the tail is the key and the
  // header needs no parsing.
  return spki->substr(spki->size() - 32);
}

// Checks key derivation in both directions: openssl derives the public half of our private keys,
// then shPublicKey derives it for a key openssl made.
TEST(SelfHostedReaders, X25519KeysAsOpenSSLDerivesThem) {
  if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
  testing::TempDir dir;
  for (int i = 0; i < 8; ++i) {
    auto pair = generateSelfHostedWireGuardKeys();
    ASSERT_TRUE(pair);
    auto pub = opensslPublicKey(*base64DecodeStrict(pair->privateKey), dir);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(base64Encode(*pub), pair->publicKey);
    // The private key is passed in standard base64 here and in the raw URL form at the end of the
    // test, so shPublicKey has to read both. Its answer is in the raw URL form either way.
    EXPECT_EQ(base64Encode(*pub, Base64Form::RawURL), shPublicKey(pair->privateKey));
  }
  // And a key openssl made, read in the form Xray writes REALITY keys.
  const std::string pem = dir.file("x.pem");
  ASSERT_TRUE(runProgram({"openssl", "genpkey", "-algorithm", "X25519", "-out", pem}));
  auto der = runProgram({"openssl", "pkey", "-in", pem, "-outform", "DER"});
  ASSERT_TRUE(der);
  // In the DER form openssl writes for this key type, the private key is the last 32 bytes; the
  // PEM file would only give them wrapped in base64.
  const std::string raw = der->substr(der->size() - 32);
  auto pub = opensslPublicKey(raw, dir);
  ASSERT_TRUE(pub);
  EXPECT_EQ(shPublicKey(base64Encode(raw, Base64Form::RawURL)), base64Encode(*pub, Base64Form::RawURL));
}

}  // namespace
}  // namespace korb
