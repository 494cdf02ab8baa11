#include "core/links/share_links.h"

#include <gtest/gtest.h>

#include "core/links/link_test_helpers.h"

namespace korb {
namespace {

using testing::b64;

TEST(ReadVLESSLink, Cases) {
  struct Case {
    std::string link;
    bool ok;
    std::string id, host, port, type;
  } cases[] = {
      {"vless://uuid@example.com:443?type=ws#n", true, "uuid", "example.com", "443", "ws"},
      {"vless://uuid@[2001:db8::1]:443", true, "uuid", "[2001:db8::1]", "443", ""},
      {"vless://uuid@h:443/?type=grpc", true, "uuid", "h", "443/", "grpc"},  // the path stays in the port
      {"vless://uuid@h:443#a?type=ws", true, "uuid", "h", "443", ""},        // "?" in the name starts nothing
      {"vless://a@b@h:1", true, "a", "b@h", "1", ""},                        // first "@"
      {"vless://uuid-h:443", false, "", "", "", ""},
      {"vless://uuid@host", false, "", "", "", ""},
      {"vless://uuid@host?x=a:b", false, "", "", "", ""},  // the query is not the server
      // The ID as the server knows it: escapes decoded, "+" kept, a "%"
      // that starts no escape taken as written.
      {"vless://p%40ss%3Aw%2Frd+%E5%90%8D@h:1", true, "p@ss:w/rd+名", "h", "1", ""},
      {"vless://c%2520d@h:1", true, "c%20d", "h", "1", ""},
      {"vless://100%pure@h:1", true, "100%pure", "h", "1", ""},
      {"vless://a%0Ab@h:1", true, "a%0Ab", "h", "1", ""},  // a control character is never passed on
  };
  for (const auto& c : cases) {
    auto r = readVLESSLink(c.link);
    ASSERT_EQ(r.has_value(), c.ok) << c.link;
    if (!c.ok) continue;
    EXPECT_EQ(r->id, c.id) << c.link;
    EXPECT_EQ(r->host, c.host) << c.link;
    EXPECT_EQ(r->port, c.port) << c.link;
    EXPECT_EQ(r->query.get("type"), c.type) << c.link;
  }
}

TEST(ReadTrojanAndHysteria2Links, Cases) {
  struct Case {
    std::string link;
    bool ok;
    std::string secret, host, port;
  } cases[] = {
      {"trojan://pw@h.example", true, "pw", "h.example", "443"},
      {"trojan://pw@h:8443/path?sni=x", true, "pw", "h", "8443"},
      {"trojan://pw@[2001:db8::1]:8443", true, "pw", "2001:db8::1", "8443"},
      {"trojan://pw@h:", true, "pw", "h", ""},
      {"trojan://p@w@h:1", true, "p", "w@h", "1"},  // first "@": the rest of the text is the server
      {"trojan://pw@:443", false, "", "", ""},
      {"trojan://pw@[::1", false, "", "", ""},
      {"trojan://no-at", false, "", "", ""},
      {"hysteria2://a@b@h:8443", true, "a@b", "h", "8443"},  // last "@"
      {"hy2://auth@h", true, "auth", "h", "443"},
      {"hy2://auth@h:0", true, "auth", "h", "443"},
      {"hy2://auth@h:x", true, "auth", "h", "443"},
      {"hy2://auth@h:20000-30000", true, "auth", "h", "443"},
      {"hysteria2://auth@:1", false, "", "", ""},
      {"trojan://p%40ss%3Aw%2Frd@h:1", true, "p@ss:w/rd", "h", "1"},
      {"trojan://%E5%90%8D%20x@h:1", true, "名 x", "h", "1"},
      {"trojan://50%off@h:1", true, "50%off", "h", "1"},
      {"hy2://a%40b%23c@h:1", true, "a@b#c", "h", "1"},
      {"hy2://a%2Bb+c@h:1", true, "a+b+c", "h", "1"},
  };
  for (const auto& c : cases) {
    if (c.link.starts_with("trojan")) {
      auto r = readTrojanLink(c.link);
      ASSERT_EQ(r.has_value(), c.ok) << c.link;
      if (!c.ok) continue;
      EXPECT_EQ(r->password, c.secret) << c.link;
      EXPECT_EQ(r->host, c.host) << c.link;
      EXPECT_EQ(r->port, c.port) << c.link;
    } else {
      auto r = readHysteria2Link(c.link);
      ASSERT_EQ(r.has_value(), c.ok) << c.link;
      if (!c.ok) continue;
      EXPECT_EQ(r->auth, c.secret) << c.link;
      EXPECT_EQ(r->host, c.host) << c.link;
      EXPECT_EQ(std::to_string(r->port), c.port) << c.link;
    }
  }
  auto noAt = readHysteria2Link("hysteria2://h:443");
  ASSERT_FALSE(noAt.has_value());
  EXPECT_EQ(noAt.error().kind, LinkRefusal::Kind::Hysteria2NoAt);
}

TEST(ReadShadowsocksLink, Cases) {
  using K = LinkRefusal::Kind;
  struct Case {
    std::string link;
    bool ok;
    std::string method, password, host, port;
    K kind;
  } cases[] = {
      {"ss://" + b64("aes-128-gcm:pa:ss") + "@h.example:8388#n", true, "aes-128-gcm", "pa:ss", "h.example", "8388",
       K::Malformed},
      {"ss://" + b64("aes-128-gcm:pa:ss@h.example:8388") + "#n", true, "aes-128-gcm", "pa:ss", "h.example", "8388",
       K::Malformed},
      {"ss://" + b64("m:p@x@[::1]:8388"), true, "m", "p@x", "[::1]", "8388", K::Malformed},  // last "@"
      {"ss://" + b64("m:p") + "@h:8388/?plugin=x", true, "m", "p", "h", "8388/?plugin=x", K::Malformed},
      {"ss://!!!@h:1", false, "", "", "", "", K::Base64},
      {"ss://!!!", false, "", "", "", "", K::Base64},
      {"ss://" + b64("nocolon") + "@h:1", false, "", "", "", "", K::SSCredentials},
      {"ss://" + b64("m:p@hostonly"), false, "", "", "", "", K::Malformed},
      {"ss://" + b64("mp@h:1"), false, "", "", "", "", K::Malformed},
      {"ss://" + b64("m:p"), false, "", "", "", "", K::Malformed},
      {"ss://" + b64("m:p") + "@h", false, "", "", "", "", K::Malformed},
  };
  for (const auto& c : cases) {
    auto r = readShadowsocksLink(c.link);
    ASSERT_EQ(r.has_value(), c.ok) << c.link;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, c.kind) << c.link;
      continue;
    }
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->password, c.password);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(ReadSOCKSLink, Cases) {
  struct Case {
    std::string link;
    bool ok;
    std::string user, pass, host, port;
  } cases[] = {
      {"socks://" + b64("user:pass") + "@h:1080#n", true, "user", "pass", "h", "1080"},
      {"socks5://user:pass@h:1080", true, "user", "pass", "h", "1080"},
      {"socks5://user@h:1080", true, "user", "", "h", "1080"},
      {"socks5://h:1080", true, "", "", "h", "1080"},
      {"socks5://socks://h:1080", true, "", "", "h", "1080"},  // both prefixes are dropped in turn
      {"socks://YWJj@h:1", true, "YWJj", "", "h", "1"},        // decodes, but without ":" stays as written
      {"socks5://user@h", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = readSOCKSLink(c.link);
    ASSERT_EQ(r.has_value(), c.ok) << c.link;
    if (!c.ok) continue;
    EXPECT_EQ(r->user, c.user) << c.link;
    EXPECT_EQ(r->pass, c.pass) << c.link;
    EXPECT_EQ(r->host, c.host) << c.link;
    EXPECT_EQ(r->port, c.port) << c.link;
  }
}

TEST(ReadVMessPayload, Cases) {
  EXPECT_TRUE(readVMessPayload("vmess://" + b64(R"({"add":"h"})"))->contains("add"));
  EXPECT_TRUE(readVMessPayload("vmess://" + b64("null"))->empty());
  EXPECT_FALSE(readVMessPayload("vmess://" + b64("[1]")).has_value());
  EXPECT_FALSE(readVMessPayload("vmess://" + b64("{")).has_value());
  EXPECT_FALSE(readVMessPayload("vmess://!!").has_value());
  // Nesting is bounded; brackets inside strings do not count.
  EXPECT_TRUE(readVMessPayload("vmess://" + b64("{\"a\":" + std::string(31, '[') + std::string(31, ']') + "}")));
  EXPECT_FALSE(readVMessPayload("vmess://" + b64("{\"a\":" + std::string(32, '[') + std::string(32, ']') + "}")));
  EXPECT_TRUE(readVMessPayload("vmess://" + b64("{\"a\":\"" + std::string(100, '[') + "\\\"\"}")));
  // Invalid UTF-8 inside a string is read, as U+FFFD.
  auto bad = readVMessPayload("vmess://" + b64("{\"ps\":\"a\xff\"}"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)["ps"], "a\xEF\xBF\xBD");
  // The payload alone is read as it stands: nothing is cut off it.
  EXPECT_TRUE(decodeVMessPayload(b64(R"({"add":"h"})"))->contains("add"));
  EXPECT_FALSE(decodeVMessPayload(b64(R"({"add":"h"})") + "#name").has_value());
  EXPECT_FALSE(decodeVMessPayload("vmess://" + b64(R"({"add":"h"})")).has_value());
  EXPECT_FALSE(decodeVMessPayload(b64("{\"a\":" + std::string(33, '[') + std::string(33, ']') + "}")).has_value());
}

}  // namespace
}  // namespace korb
