/*
 * Pins the protocol table row by row and the conversions between the text forms of keys. Protocol
 * text is trimmed and lower-cased by one function and looked up exactly by another, so stored or
 * typed text has to pass through the first before the second. The key tests start from a published
 * X25519 pair, whose public half is the expected answer for each Base64 form of the private half.
 * Generated pairs are then checked with the same helpers.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_protocols.h"

namespace korb {
namespace {

TEST(SelfHostedProtocols, TableAndTransports) {
  // Rows stand in the table's own order, since the loop compares by index. Adding or moving a
  // protocol means changing the same place here.
  struct Row {
    const char* id;
    bool tls, tcp, udp;
  } want[] = {
      {"vless", false, true, false},    {"vless-tls", true, true, false},  {"vmess", false, true, false},
      {"vmess-tls", true, true, false}, {"trojan", true, true, false},     {"ss", false, true, true},
      {"socks5", false, true, true},    {"http", false, true, false},      {"https", true, true, false},
      {"hysteria2", true, false, true}, {"wireguard", false, false, true},
  };
  auto table = selfHostedProtocols();
  // This has to stop the test on a mismatch: the loop runs to the table's size and would read past
  // the end of a shorter `want`.
  ASSERT_EQ(table.size(), std::size(want));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(table[i].id, want[i].id);
    EXPECT_EQ(table[i].tls, want[i].tls);
    EXPECT_EQ(selfHostedUsesTCP(table[i]), want[i].tcp);
    EXPECT_EQ(selfHostedUsesUDP(table[i]), want[i].udp);
  }
  EXPECT_EQ(table[5].label, "Shadowsocks (aes-128-gcm)");
}

TEST(SelfHostedProtocols, NormaliseThenLookUp) {
  // Surrounding spaces and line breaks go and letters become lower case. Text with nothing left
  // after trimming means the default, vless.
  EXPECT_EQ(normalizeSelfHostedProtocol("  VMess-TLS \n"), "vmess-tls");
  EXPECT_EQ(normalizeSelfHostedProtocol(""), "vless");
  EXPECT_EQ(normalizeSelfHostedProtocol(" \t "), "vless");
  // The lookup itself is exact.
  auto upper = findSelfHostedProtocol("VMESS");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "不支持的自建协议: VMESS");
  EXPECT_TRUE(findSelfHostedProtocol(normalizeSelfHostedProtocol("VMESS")));
  // An unknown stored protocol counts as a TCP-only one.
  const SelfHostedProtocol unknown = selfHostedProtocolOrTCP("quic");
  EXPECT_EQ(unknown.id, "");
  EXPECT_TRUE(selfHostedUsesTCP(unknown));
  EXPECT_FALSE(selfHostedUsesUDP(unknown));
  // Several table entries share one node protocol and differ only in TLS: https becomes http, and
  // vless-tls becomes vless. Names without such a variant pass through unchanged.
  EXPECT_EQ(selfHostedNodeProtocol("https"), "http");
  EXPECT_EQ(selfHostedNodeProtocol("vless-tls"), "vless");
  EXPECT_EQ(selfHostedNodeProtocol("vmess-tls"), "vmess");
  EXPECT_EQ(selfHostedNodeProtocol("hysteria2"), "hysteria2");
}

// RFC 7748, section 6.1: Alice's key pair.
constexpr const char* kAlicePrivateHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// Takes two digits per byte, so "7707" gives the bytes 0x77 and 0x07. An odd last digit is
// ignored.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(SelfHostedKeys, PublicKeyOfEveryTextForm) {
  const std::string priv = fromHex(kAlicePrivateHex);
  // Whatever form the private key came in, the public key is given in URL-safe Base64 without
  // padding.
  const std::string want = base64Encode(fromHex(kAlicePublicHex), Base64Form::RawURL);
  for (Base64Form form : {Base64Form::Standard, Base64Form::RawStandard, Base64Form::URL, Base64Form::RawURL}) {
    EXPECT_EQ(shPublicKey(base64Encode(priv, form)), want);
  }
  // One byte short of the required 32. Failures are reported as an empty string, so callers have
  // to test for it.
  EXPECT_EQ(shPublicKey(base64Encode(priv.substr(0, 31))), "");
  EXPECT_EQ(shPublicKey("not base64 at all!"), "");
  EXPECT_EQ(shPublicKey(""), "");
}

TEST(SelfHostedKeys, TextForms) {
  const std::string bytes = fromHex(kAlicePublicHex);  // its standard form holds "/"
  const std::string standard = base64Encode(bytes);
  const std::string url = base64Encode(bytes, Base64Form::RawURL);
  ASSERT_EQ(url.size(), 43u);
  EXPECT_NE(standard.find('/'), std::string::npos);
  EXPECT_EQ(selfHostedStandardKey(url), standard);
  // Padding on URL-safe text is optional: 43 characters, or 44 with the "=", give the same
  // standard key.
  EXPECT_EQ(selfHostedStandardKey(url + "="), standard);
  // A standard key with "+" or "/" is no URL-safe text: it comes back as given.
  EXPECT_EQ(selfHostedStandardKey(standard), standard);
  // One made of letters and digits only reads either way and stays itself.
  const std::string plain = base64Encode(std::string(32, 'A'));
  ASSERT_EQ(plain.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(selfHostedStandardKey(plain), plain);
  EXPECT_EQ(shNormalizeKey(standard), url);
  // Works on the text alone: "+" becomes "-", "/" becomes "_" and the padding goes. The input need
  // not decode to a key, as this one shows.
  EXPECT_EQ(shNormalizeKey("a+b/c=="), "a-b_c");
}

TEST(SelfHostedKeys, GeneratedPairsBelongTogether) {
  auto a = generateSelfHostedWireGuardKeys();
  auto b = generateSelfHostedWireGuardKeys();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->privateKey, b->privateKey);
  for (const auto* pair : {&*a, &*b}) {
    // 32 bytes in padded Base64 take 44 characters, the last being "=".
    EXPECT_EQ(pair->privateKey.size(), 44u);
    EXPECT_EQ(pair->publicKey.size(), 44u);
    EXPECT_EQ(base64DecodeStrict(pair->privateKey)->size(), 32u);
    // The derived key is URL-safe and unpadded while the generated one is in standard form, so the
    // latter is converted before comparing.
    EXPECT_EQ(shPublicKey(pair->privateKey), shNormalizeKey(pair->publicKey));
  }
}

}  // namespace
}  // namespace korb
