#include "core/links/link_inspect.h"

#include <gtest/gtest.h>

#include "core/links/link_test_helpers.h"

namespace korb {
namespace {

using testing::b64;

TEST(DetectProtocolFromLink, Cases) {
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"  VLESS://id@h:1  ", "vless"},
      {"hy2://a@h", "hysteria2"},
      {"hysteria2://a@h", "hysteria2"},
      {"socks://h:1", "socks5"},
      {"socks5://h:1", "socks5"},
      {"https://h", "http"},
      {"http://h", "http"},
      {"wg://x", "wireguard"},
      {"wireguard://x", "wireguard"},
      {"vmess://x", "vmess"},
      {"ss://x", "ss"},
      {"ssr://x", "ssr"},
      {"trojan://x", "trojan"},
      {"tuic://x", "tuic"},
      {"snell://x", "snell"},
      {"anytls://x", "anytls"},
      {"mieru://x", "mieru"},
      {"sudoku://x", "sudoku"},
      {"masque://x", "masque"},
      {"trusttunnel://x", "trusttunnel"},
      {"ssh://x", "ssh"},
      {"\xE2\x84\xAA"
       "SOCKS://h:1",
       ""},
      {"SOC\xE2\x84\xAAS://h:1", "socks5"},  // KELVIN SIGN lower-cases to k
      {"hysteria://a@h", ""},
      {"", ""},
      {"vless:/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detectProtocolFromLink(c.link), c.want) << c.link;
}

TEST(IsMihomoOnlyProtocolName, Cases) {
  for (const char* yes :
       {" TUIC ", "wg", "ssh", "ssr", "mieru", "snell", "anytls", "masque", "sudoku", "wireguard", "trusttunnel"}) {
    EXPECT_TRUE(isMihomoOnlyProtocolName(yes)) << yes;
  }
  EXPECT_TRUE(
      isMihomoOnlyProtocolName("TU\xC4\xB0"
                               "C"));  // DOTTED CAPITAL I lower-cases to i
  for (const char* no : {"hysteria2", "vless", "http", "", "tuic5", "hy2", "socks", "wg:", "wg://", "ss"}) {
    EXPECT_FALSE(isMihomoOnlyProtocolName(no)) << no;
  }
}

// One table answers the scheme questions; each row must agree with the
// readers built on it, and no prefix may shadow another.
TEST(LinkSchemes, TableAgreesWithTheReaders) {
  ASSERT_EQ(linkSchemes().size(), 21u);
  for (const LinkScheme& s : linkSchemes()) {
    const std::string link = std::string(s.prefix) + "user@host.example:443";
    EXPECT_EQ(findLinkScheme(link), &s) << s.prefix;
    EXPECT_EQ(detectProtocolFromLink(link), s.protocol) << s.prefix;
    EXPECT_EQ(isMihomoOnlyProtocolName(s.protocol), s.mihomoOnly) << s.prefix;
    EXPECT_EQ(extractServerAddr(s.protocol == "vmess" ? "vless" : s.protocol, link),
              (ServerAddr{"host.example", "443"}))
        << s.prefix;
    for (const LinkScheme& other : linkSchemes()) {
      if (&other == &s) continue;
      EXPECT_FALSE(other.prefix.starts_with(s.prefix)) << s.prefix << " " << other.prefix;
    }
  }
  EXPECT_EQ(findLinkScheme("VLESS://x"), nullptr);  // exact: callers lower-case first when they mean to
  EXPECT_EQ(findLinkScheme("hysteria://x"), nullptr);
}

TEST(ExtractServerAddrFromLink, Cases) {
  struct Case {
    std::string link;
    std::string want;
  } cases[] = {
      {"vless://id@v.example:443?type=ws#n", "v.example"},
      {"trojan://pw@t.example:443/path?sni=x", "t.example"},
      {"hysteria2://a@b@h2.example:443", "h2.example"},
      {"socks5://u:p@s.example:1080", "s.example"},
      {"http://u:p@p.example:3128", "p.example"},
      {"tuic://uuid:pw@[2001:db8::1]:443?alpn=h3", "2001:db8::1"},
      {"wg://key@w.example:51820?x=1", "w.example"},
      {"trojan://pw@t.example", "t.example"},
      {"ss://" + b64("aes-128-gcm:pw") + "@ss.example:8388#n", "ss.example"},
      {"ss://" + b64("aes-128-gcm:pw@ss.example:8388") + "#n", "ss.example"},
      {"vmess://" + b64(R"({"add":"  vm.example  ","ps":"name"})"), "vm.example"},
      {"vmess://" + b64(R"({"add":5})"), ""},
      {"vmess://not*base64", ""},
      {"ssr://" + b64("ssr.example:443:origin:aes-256-cfb:plain:cGFzcw/?obfsparam="), "ssr.example"},
      {"ssr://plain.example:443", "plain.example"},   // no base64: read as user-info form
      {"VLESS://id@caps.example:1", "caps.example"},  // other spellings of a scheme go the generic way
      {"//nohost.example:80/x", "nohost.example"},
      {"no scheme at all", ""},  // no "://" and no URL host
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractServerAddrFromLink(c.link), c.want) << c.link;
}

TEST(ExtractVMessName, Cases) {
  EXPECT_EQ(extractVMessName("vmess://" + b64(R"({"ps":" 香港 01 "})") + "#x"), "香港 01");
  EXPECT_EQ(extractVMessName("vmess://" + b64(R"({"ps":1})")), "");
  EXPECT_EQ(extractVMessName("vmess://" + b64(R"({"add":"h"})")), "");
  EXPECT_EQ(extractVMessName("vmess://" + b64("[]")), "");
}

TEST(HostFromAddrPort, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"h.example", "h.example"},
      {"h.example:", "h.example"},
      {"h.example:443/path", "h.example"},
      {"  h:1  ", "h"},
      {"", ""},
      {"2001:db8::1:443", "2001:db8::1"},  // cut before the last ":"
      {"[a]b:1", "a"},
      {":443", ""},  // a standard pair with an empty host
  };
  for (const auto& c : cases) EXPECT_EQ(hostFromAddrPort(c.in), c.want) << c.in;
}

TEST(ExtractServerDomain, Cases) {
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"vless://id@1.2.3.4:443", ""},
      {"vless://id@[2001:db8::1]:443", ""},
      {"trojan://pw@[2001:db8::1]:443", ""},
      {"vless://id@10.20.30:443", ""},  // digits and dots only
      {"vless://id@Node.EXAMPLE.com:443", "node.example.com"},
      {"vless://id@:443", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractServerDomain(c.link), c.want) << c.link;
}

TEST(ExtractServerAddr, Cases) {
  struct Case {
    std::string protocol, link, host, port;
  } cases[] = {
      {"vless", "vless://uuid@example.com:443?security=tls#name", "example.com", "443"},
      {"trojan", "trojan://pw@[2001:db8::1]:8443#v6", "[2001:db8::1]", "8443"},
      {"hysteria2", "hy2://auth@h.example:9000/?sni=x", "h.example", "9000"},
      {"socks", "socks5://user:pass@10.0.0.1:1080", "10.0.0.1", "1080"},
      {"http", "https://proxy.example:3128/", "proxy.example", "3128"},
      {"vmess", "vmess://" + b64(R"({"add":"vm.example","port":"443","id":"x"})"), "vm.example", "443"},
      {"vmess", "vmess://" + b64(R"({"add":"vm.example","port":10086})"), "vm.example", "10086"},
      {"vmess", "vmess://" + b64(R"({"add":"","port":1})"), "", ""},
      {"vmess", "vmess://not-base64!!", "", ""},
      {"ss", "ss://" + b64("aes-128-gcm:pw@ss.example:8388") + "#n", "ss.example", "8388"},
      {"ss", "ss://" + b64("aes-128-gcm:pw") + "@ss2.example:8389#n", "ss2.example", "8389"},
      {"ssr", "ssr://" + b64("ssr.example:443:origin:aes-256-cfb:plain:cHc/?remarks=x"), "ssr.example", "443"},
      {"ssr", "ssr://" + b64("nocolon"), "", ""},
      {"vless", "vless://uuid@host-without-port", "", ""},
      {"tuic", "", "", ""},
      {"wireguard", "wg://key@wg.example:51820?x=1", "wg.example", "51820"},
      // The label decides, not the scheme: a vless label on a vmess link.
      {"vless", "vmess://u@h.example:1", "h.example", "1"},
      // The vmess payload is read whole: a "#name" after it spoils the base64.
      {"vmess", "vmess://" + b64(R"({"add":"vm.example","port":1})") + "#name", "", ""},
      // Read like every other vmess payload: bytes that are not UTF-8 become
      // U+FFFD instead of losing the server...
      {"vmess", "vmess://" + b64("{\"add\":\"vm.example\",\"port\":1,\"ps\":\"a\xff\"}"), "vm.example", "1"},
      // ...and the nesting is bounded.
      {"vmess", "vmess://" + b64("{\"add\":\"vm.example\",\"x\":" + std::string(40, '[') + std::string(40, ']') + "}"),
       "", ""},
  };
  for (const auto& c : cases) {
    ServerAddr got = extractServerAddr(c.protocol, c.link);
    EXPECT_EQ(got.host, c.host) << c.link;
    EXPECT_EQ(got.port, c.port) << c.link;
  }
  ProxyNode n;
  n.protocol = "vless";
  n.link = "vless://u@n.example:1#x";
  EXPECT_EQ(extractServerAddr(n), (ServerAddr{"n.example", "1"}));
}

}  // namespace
}  // namespace korb
