#include "core/links/link_url.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(ParseURL, AcceptsAndRefuses) {
  struct Case {
    std::string link;
    bool ok;
  } cases[] = {
      {"vless://id@example.com:443?type=ws#name", true},
      {"vless://id@example.com:?x=1", true},  // empty port
      {"trojan://pw@[2001:db8::1]:443", true},
      {"trojan://pw@[2001:db8::1]", true},
      {"trojan://pw@[2001:db8::1%25eth0]:443", true},
      {"vless://a%20b@h:1", true},     // escapes in the user part
      {"vless://id@h:1?x=%zz", true},  // the query is not checked here
      {"vless://id@h:1#100%25", true},
      {"vless://id@h:1#100%", false},  // lone "%" in the name
      {"vless://id@h:1/%g1", false},
      {"vless://i d@h:1", false},                                   // blank in the user part
      {"vless://ïd@h:1", false},                                    // non-ASCII in the user part
      {"vless://a-._~!$&'()*+,;=:%41@x@h-._~!$&'()*+,;=:1", true},  // all that both may hold
      {"vless://a<b@h:1", false},                                   // "<" stands in a host only
      {"vless://id@h<b>\"c:1", true},
      {"trojan://pw@h:443,8443", false},       // port list
      {"hy2://pw@h:20000-30000", false},       // port range
      {"trojan://pw@2001:db8::1:443", false},  // unbracketed IPv6
      {"trojan://pw@[zz::1]:443", false},      // brackets hold no IPv6
      {"trojan://pw@[1.2.3.4]:443", false},
      {"trojan://pw@[::1:443", false},
      {"vless://id@h{x}:1", false},
      {"vless://id@h|x:1", false},
      {"vless://id@h x:1", false},
      {"vless://id@h%41:1", false},  // escaped ASCII in a host
      {"vless://id@h%C3%A9:1", true},
      {std::string("vless://id@h:1\x01"), false},  // control character
      {"vless://id@h:1\x7f", false},
      {"://x", false},
      {"1abc://x", false},
      {"vless:opaque", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parseURL(c.link).has_value(), c.ok) << c.link;
}

TEST(ParseURL, Parts) {
  auto u = parseURL("HTTPS://us%40er:p%3Ass@[::1]:8443/p%20ath?a=1#fr%20ag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->username, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/p ath");
  EXPECT_EQ(u->rawQuery, "a=1");
  EXPECT_EQ(u->fragment, "fr ag");

  auto v = parseURL("http://h:");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->hostname(), "h");
  EXPECT_EQ(v->port(), "");
  EXPECT_FALSE(v->hasUser);
  EXPECT_FALSE(v->password.has_value());
}

TEST(QueryValues, FirstValueAndSkippedPairs) {
  QueryValues q("a=1&b=%zz&c=3&type=ws&type=grpc&d=x;y&=v&e=a+b%21&f&g=");
  EXPECT_EQ(q.get("a"), "1");
  EXPECT_FALSE(q.present("b"));
  EXPECT_EQ(q.get("c"), "3");
  EXPECT_EQ(q.get("type"), "ws");
  EXPECT_FALSE(q.present("d"));
  EXPECT_EQ(q.get(""), "");
  EXPECT_EQ(q.get("e"), "a b!");
  EXPECT_FALSE(q.present("f"));
  EXPECT_FALSE(q.present("g"));
  EXPECT_FALSE(QueryValues("").present("a"));
}

}  // namespace
}  // namespace korb
